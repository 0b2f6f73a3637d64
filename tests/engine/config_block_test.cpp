#include "engine/config_block.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle {
namespace {

const std::filesystem::path kFixtures = BRINDLEIAP_FIXTURES;

// `lines` lines of the values 00..(per_line-1), joined by `separator`, each ended by `eol`.
std::string Lines(int lines, int per_line, const std::string& eol = "\r\n",
                  const std::string& separator = " ") {
  std::string text;
  for (int l = 0; l < lines; ++l) {
    for (int v = 0; v < per_line; ++v) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", v % 256);
      if (v > 0) text += separator;
      text += hex;
    }
    text += eol;
  }
  return text;
}

std::vector<std::uint8_t> Prefix(const ConfigBlock& block, std::size_t n) {
  return {block.Bytes().begin(), block.Bytes().begin() + static_cast<std::ptrdiff_t>(n)};
}

struct ParseCase {
  const char* name;
  std::string text;
  int count;
  std::vector<std::uint8_t> prefix;  // first bytes of the block
};

class ConfigTextParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ConfigTextParsing, CountsValuesAndFillsBlock) {
  const auto& c = GetParam();
  ConfigBlock block;
  const auto result = block.BuildFromText(c.text);
  EXPECT_TRUE(result.opened);
  EXPECT_EQ(result.count, c.count);
  EXPECT_EQ(Prefix(block, c.prefix.size()), c.prefix);
  // Whatever the file did not reach stays erased.
  const auto reached = static_cast<std::size_t>(std::min(c.count, 256));
  for (std::size_t i = std::max<std::size_t>(reached, 2); i < kConfigBlockSize; ++i) {
    ASSERT_EQ(block.Bytes()[i], 0xFF) << "byte " << i;
  }
}

// Everything a parse reports, the block included, read from a file and from memory alike.
void ExpectSameParse(const ConfigBlock& file_block, const ConfigBlock::BuildResult& file,
                     const ConfigBlock& text_block, const ConfigBlock::BuildResult& text) {
  EXPECT_TRUE(file.opened);
  EXPECT_EQ(file.count, text.count);
  EXPECT_EQ(file.stop, text.stop);
  EXPECT_EQ(file.stopped_at.line, text.stopped_at.line);
  EXPECT_EQ(file.stopped_at.column, text.stopped_at.column);
  EXPECT_EQ(file.first_excess.line, text.first_excess.line);
  EXPECT_EQ(file.first_excess.column, text.first_excess.column);
  EXPECT_EQ(file.ignored_tail_lines, text.ignored_tail_lines);
  EXPECT_EQ(file.first_short_line.line, text.first_short_line.line);
  EXPECT_EQ(file.first_short_line.values, text.first_short_line.values);
  ASSERT_EQ(file.cut_lines.size(), text.cut_lines.size());
  for (std::size_t i = 0; i < file.cut_lines.size(); ++i) {
    EXPECT_EQ(file.cut_lines[i].at.line, text.cut_lines[i].at.line) << "cut " << i;
    EXPECT_EQ(file.cut_lines[i].at.column, text.cut_lines[i].at.column) << "cut " << i;
  }
  EXPECT_EQ(file_block.Bytes(), text_block.Bytes());
}

TEST_P(ConfigTextParsing, FileParsesAsTheSameTextInMemory) {
  ScratchDir scratch;
  ConfigBlock from_file;
  const auto file = from_file.Build(scratch.Write("config.txt", GetParam().text));
  ConfigBlock from_text;
  const auto text = from_text.BuildFromText(GetParam().text);
  ExpectSameParse(from_file, file, from_text, text);
}

const std::string kLine16 = Lines(1, 16);
// A full line padded to 127 or 126 characters before its line end.
std::string Padded(std::size_t length, const std::string& eol) {
  return Lines(1, 16, "") + std::string(length - 47, 'x') + eol;
}
const std::string kJunk127 = Padded(127, "\n");
const std::string kJunk126 = Padded(126, "\n");

INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigTextParsing,
    ::testing::Values(
        ParseCase{"SixteenFullLinesGetChecksum", Lines(16, 16), 256, {0x7B, 0xFD, 0x02, 0x03}},
        ParseCase{"LfLineEndsReadLikeCrLf", Lines(16, 16, "\n"), 256, {0x7B, 0xFD, 0x02, 0x03}},
        ParseCase{"EmptyFileIsAllErased", "", 0, {0xFF, 0xFF}},
        ParseCase{"FewValuesKeepFileBytesWithoutChecksum", "12 34 56\r\n", 3, {0x12, 0x34, 0x56}},
        ParseCase{"LeadingSpaceEndsParse", " 00 01\r\n" + kLine16, 0, {0xFF}},
        ParseCase{"TwoSpacesEndParse", "00  01\r\n" + kLine16, 1, {0x00, 0xFF}},
        ParseCase{"OtherSeparatorEndsOnlyTheLine", "AA,BB\r\nCC DD\r\n", 3, {0xAA, 0xCC, 0xDD}},
        ParseCase{"SpaceAfterLastValueEndsParse", "01 02 \r\n03\r\n", 2, {0x01, 0x02, 0xFF}},
        ParseCase{"EmptyLineEndsParse", "01\r\n\r\n02\r\n", 1, {0x01, 0xFF}},
        ParseCase{"SeventeenValuesGiveSixteen",
                  Lines(1, 17) + "AB\r\n",
                  17,
                  {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,
                   0x0D, 0x0E, 0x0F, 0xAB}},
        ParseCase{"LowerCaseDigits", "ff ab 0c\n", 3, {0xFF, 0xAB, 0x0C}},
        ParseCase{"Line127SplitsAndEndsParse", kJunk127 + "AB\n", 16, {0x00, 0x01}},
        ParseCase{"Line126IsReadWhole", kJunk126 + "AB\n", 17, {0x00, 0x01}},
        ParseCase{
            "Line127WithCrLfSplitsAndEndsParse", Padded(127, "\r\n") + "AB\r\n", 16, {0x00, 0x01}},
        ParseCase{"Line126WithCrLfIsReadWhole", Padded(126, "\r\n") + "AB\r\n", 17, {0x00, 0x01}},
        ParseCase{"LoneCrIsKept", "01\r02\n03\n", 2, {0x01, 0x03}},
        ParseCase{"SingleDigitEndsParse", "1 02\n", 0, {0xFF}},
        ParseCase{"MoreThan256KeepsFirst256WithoutChecksum",
                  Lines(17, 16),
                  272,
                  {0x00, 0x01, 0x02, 0x03}}),
    testing::ParamName{});

// Where the parse ended and why, as the command line reports it.
struct StopCase {
  const char* name;
  std::string text;
  ConfigBlock::Stop stop;
  ConfigBlock::Position at;
};

class ConfigTextStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ConfigTextStop, ReportsLineColumnAndReason) {
  const auto& c = GetParam();
  ConfigBlock block;
  const auto result = block.BuildFromText(c.text);
  EXPECT_EQ(result.stop, c.stop);
  EXPECT_EQ(result.stopped_at.line, c.at.line);
  EXPECT_EQ(result.stopped_at.column, c.at.column);
}

using Stop = ConfigBlock::Stop;

INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigTextStop,
    ::testing::Values(
        StopCase{"EndOfTextIsTheLineAfterTheLast", Lines(16, 16), Stop::EndOfText, {17, 1}},
        StopCase{"EndOfTextWithoutFinalLineEnd", "01 02\n03", Stop::EndOfText, {3, 1}},
        StopCase{"EmptyFile", "", Stop::EndOfText, {1, 1}},
        StopCase{"EmptyLine", "01\r\n\r\n02\r\n", Stop::LineEnd, {2, 1}},
        StopCase{"SpaceAfterLastValue", "01 02 \r\n03\r\n", Stop::LineEnd, {1, 7}},
        StopCase{"LeadingSpace", kLine16 + " 00 01\r\n", Stop::SpaceNotValue, {2, 1}},
        StopCase{"TwoSpaces", "00  01\n", Stop::SpaceNotValue, {1, 4}},
        StopCase{"LetterThatIsNoDigit", kLine16 + kLine16 + "00 0G\n", Stop::NotHexDigits, {3, 4}},
        StopCase{"LoneDigit", "1 02\n", Stop::NotHexDigits, {1, 1}},
        // The second piece of a 127-character line starts at column 128 of the same line.
        StopCase{"LongLineKeepsItsColumns", kJunk127 + "AB\n", Stop::LineEnd, {1, 128}}),
    testing::ParamName{});

TEST(ConfigTextStop, FirstValueBeyondTheBlockIsLocated) {
  ConfigBlock block;
  const auto result = block.BuildFromText(Lines(16, 16) + "AA BB\n");
  EXPECT_EQ(result.count, 258);
  EXPECT_EQ(result.first_excess.line, 17);
  EXPECT_EQ(result.first_excess.column, 1);
  const auto exact = block.BuildFromText(Lines(16, 16));
  EXPECT_EQ(exact.first_excess.line, 0);
}

TEST(ConfigTextStop, ListsLinesWhoseTailWasIgnored) {
  ConfigBlock block;
  // Line 2 has a 17th value, line 4 a comment, line 5 is long enough to be read in two
  // pieces; lines 1 and 3 end after their 16th value.
  const std::string text =
      kLine16 + Lines(1, 17, "\r\n") + kLine16 + Lines(1, 16, " # board A\n") + kJunk127;
  const auto result = block.BuildFromText(text);
  EXPECT_EQ(result.ignored_tail_lines, (std::vector<int>{2, 4, 5}));
  // What the parse produces does not depend on the reporting.
  EXPECT_EQ(result.count, 80);
  EXPECT_EQ(block.Bytes()[79], 0x0F);
}

TEST(ConfigTextParsing, Line126ReadsTheValueAfterIt) {
  ConfigBlock block;
  block.BuildFromText(kJunk126 + "AB\n");
  EXPECT_EQ(block.Bytes()[16], 0xAB);
}

TEST(ConfigBlockFile, FixtureOfSixteenLinesMatchesWorkedValue) {
  ConfigBlock block;
  const auto result = block.Build(kFixtures / "config_00_to_0f.txt");
  EXPECT_TRUE(result.opened);
  EXPECT_EQ(result.count, 256);
  EXPECT_EQ(Prefix(block, 4), (std::vector<std::uint8_t>{0x7B, 0xFD, 0x02, 0x03}));
  EXPECT_EQ(block.Bytes()[255], 0x0F);
}

TEST(ConfigBlockFile, MissingFileLeavesBlockAsItWas) {
  ConfigBlock block;
  block.BuildFromText("12 34\n");
  const auto result = block.Build(kFixtures / "no-such-file.txt");
  EXPECT_FALSE(result.opened);
  EXPECT_EQ(Prefix(block, 3), (std::vector<std::uint8_t>{0x12, 0x34, 0xFF}));
}

TEST(ConfigBlockFile, OpenFailureKeepsItsReason) {
  ConfigBlock block;
  block.BuildFromText("12 34\n");
  const auto missing = block.Build(kFixtures / "no-such-file.txt");
  EXPECT_EQ(missing.open_error, ENOENT);
  // A directory opens as a stream but is no text file; the block stays as it was.
  const auto folder = block.Build(kFixtures);
  EXPECT_FALSE(folder.opened);
  EXPECT_EQ(folder.open_error, EISDIR);
  EXPECT_EQ(Prefix(block, 3), (std::vector<std::uint8_t>{0x12, 0x34, 0xFF}));
}

TEST(ConfigBlockFile, RebuildStartsFromErasedBlock) {
  ConfigBlock block;
  block.Build(kFixtures / "config_00_to_0f.txt");
  const auto result = block.Build(kFixtures / "config_short.txt");
  EXPECT_EQ(result.count, 48);
  EXPECT_EQ(block.Bytes()[48], 0xFF);
}

// What the command line names besides the stop: the first line short of values and the lines
// a character other than a space cut short. None of it changes what the parse reads.
struct CutCase {
  int line;
  int column;
  char separator;
  int value;
  int read_on_from;
};

struct DiagnosisCase {
  const char* name;
  std::string text;
  int count;
  ConfigBlock::BuildResult::LineValues short_line;
  std::vector<CutCase> cuts;
};

class ConfigTextDiagnosis : public ::testing::TestWithParam<DiagnosisCase> {};

TEST_P(ConfigTextDiagnosis, NamesShortAndCutLines) {
  const auto& c = GetParam();
  ConfigBlock block;
  const auto result = block.BuildFromText(c.text);
  EXPECT_EQ(result.count, c.count);
  EXPECT_EQ(result.first_short_line.line, c.short_line.line);
  EXPECT_EQ(result.first_short_line.values, c.short_line.values);
  ASSERT_EQ(result.cut_lines.size(), c.cuts.size());
  for (std::size_t i = 0; i < c.cuts.size(); ++i) {
    const auto& got = result.cut_lines[i];
    const auto& want = c.cuts[i];
    EXPECT_EQ(got.at.line, want.line) << "cut " << i;
    EXPECT_EQ(got.at.column, want.column) << "cut " << i;
    EXPECT_EQ(got.separator, want.separator) << "cut " << i;
    EXPECT_EQ(got.value, want.value) << "cut " << i;
    EXPECT_EQ(got.read_on_from, want.read_on_from) << "cut " << i;
  }
}

// `lines` lines whose values are separated by tabs: each is cut after its first value.
std::vector<CutCase> TabCuts(int lines) {
  std::vector<CutCase> cuts;
  for (int line = 1; line <= lines; ++line) cuts.push_back({line, 3, '\t', 1, 0});
  return cuts;
}

// Five values, a tab, then filler up to the read limit, so that the parse reads the rest of
// the line, "AB CD", as a piece of its own.
const std::string kTabThenLongLine =
    "00 01 02 03 04\t" + std::string(kConfigLineChunk - 15, 'x') + "AB CD\n";

INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigTextDiagnosis,
    ::testing::Values(
        DiagnosisCase{"WholeTextHasNeither", Lines(16, 16), 256, {}, {}},
        DiagnosisCase{
            "LineThreeShortByOne", Lines(2, 16) + Lines(1, 15) + Lines(13, 16), 255, {3, 15}, {}},
        DiagnosisCase{"OnlyTheFirstShortLineIsNamed",
                      kLine16 + Lines(1, 14) + Lines(1, 15) + Lines(13, 16),
                      253,
                      {2, 14},
                      {}},
        DiagnosisCase{"LastLineWithoutLineEnd", Lines(15, 16) + "00 01", 242, {16, 2}, {}},
        // The parse stopped on that line: the stop names it already.
        DiagnosisCase{"StopLineIsNotShort", Lines(2, 16) + "00 0G\n", 33, {}, {}},
        DiagnosisCase{"ShortLineBeforeTheStop", "00 01\n02 zz\n", 3, {1, 2}, {}},
        DiagnosisCase{"EmptyLineStopsWithoutShortLine", kLine16 + "\r\n" + kLine16, 16, {}, {}},
        DiagnosisCase{"TabOnLineTwo",
                      kLine16 + Lines(1, 16, "\r\n", "\t") + Lines(14, 16),
                      241,
                      {2, 1},
                      {{2, 3, '\t', 1, 0}}},
        DiagnosisCase{"TabSeparatedText", Lines(16, 16, "\n", "\t"), 16, {1, 1}, TabCuts(16)},
        DiagnosisCase{"CommaAfterThirdValue", "00 01 02,03\n", 3, {1, 3}, {{1, 9, ',', 3, 0}}},
        DiagnosisCase{"LoneCrCutsTheLine", "01\r02\n03\n", 2, {1, 1}, {{1, 3, '\r', 1, 0}}},
        DiagnosisCase{"NulByteCutsTheLine",
                      std::string("00\0"
                                  "01\n",
                                  6),
                      1,
                      {1, 1},
                      {{1, 3, '\0', 1, 0}}},
        DiagnosisCase{"DigitsRunTogether", "00 0102\n", 2, {1, 2}, {{1, 6, '0', 2, 0}}},
        // Text after the 16th value is an ignored tail, not a cut.
        DiagnosisCase{"CommaAfterSixteenthValue", Lines(1, 16, ",\n"), 16, {}, {}},
        DiagnosisCase{"SeventeenValuesAreNotShort", Lines(1, 17), 16, {}, {}},
        // The values of all pieces of a long line count together.
        DiagnosisCase{"TabInLongLineIsReadOnAtTheNextPiece",
                      kTabThenLongLine + kLine16,
                      23,
                      {1, 7},
                      {{1, 15, '\t', 5, 128}}}),
    testing::ParamName{});

// The file is read in pieces: a CR LF split between two of them is still one line end.
TEST(ConfigBlockFile, CrLfAcrossReadsIsOneLineEnd) {
  ScratchDir scratch;
  // The padding moves every CR through every position of the 49-byte lines after it, so some
  // CR LF falls across each boundary of the file's reads.
  for (std::size_t pad = 0; pad < 49; ++pad) {
    const std::string text = Lines(1, 16, "") + std::string(pad, 'x') + "\r\n" + Lines(200, 16);
    ConfigBlock from_file;
    const auto file = from_file.Build(scratch.Write("config.txt", text));
    ConfigBlock from_text;
    const auto expected = from_text.BuildFromText(text);
    ASSERT_EQ(expected.count, 201 * 16);
    ExpectSameParse(from_file, file, from_text, expected);
    if (HasFailure()) FAIL() << "padding " << pad;
  }
}

// Only a regular file is read, symbolic links followed; nothing else may wait for a writer or
// read on for ever.
struct OpenCase {
  const char* name;
  // Makes the path in the scratch directory.
  std::function<std::filesystem::path(const ScratchDir&)> make;
  int open_error;  // 0 when the file is read
};

class ConfigBlockOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ConfigBlockOpen, ReadsOnlyRegularFiles) {
  ScratchDir scratch;
  const auto path = GetParam().make(scratch);
  ConfigBlock block;
  block.BuildFromText("12 34\n");
  auto built = std::async(std::launch::async, [&block, &path] { return block.Build(path); });
  if (built.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
#ifndef _WIN32
    // A reader waiting in open() for a writer is let go by one that comes and goes.
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
#endif
    ADD_FAILURE() << path << " was waited on";
  }
  const auto result = built.get();
  if (GetParam().open_error == 0) {
    EXPECT_TRUE(result.opened);
    EXPECT_EQ(result.count, 256);
    EXPECT_EQ(block.Bytes()[255], 0x0F);
    return;
  }
  EXPECT_FALSE(result.opened);
  EXPECT_EQ(result.open_error, GetParam().open_error);
  EXPECT_EQ(Prefix(block, 3), (std::vector<std::uint8_t>{0x12, 0x34, 0xFF}));
}

#ifdef _WIN32
// Windows has no FIFO, and MinGW's library makes no symbolic link; its null device and a
// folder are what it has of files that are no regular file.
const OpenCase kOpenCases[] = {
    {"NullDevice", [](const ScratchDir&) { return std::filesystem::path("\\\\.\\NUL"); },
     kConfigNotRegularFile},
    {"Directory", [](const ScratchDir&) { return kFixtures; }, EISDIR},
    {"Missing", [](const ScratchDir& s) { return s / "gone.txt"; }, ENOENT},
    {"RegularFileIsRead", [](const ScratchDir&) { return kFixtures / "config_00_to_0f.txt"; }, 0},
};
#else
std::filesystem::path Fifo(const ScratchDir& scratch) {
  auto path = scratch / "config.fifo";
  if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
  return path;
}

std::filesystem::path LinkTo(const ScratchDir& scratch, const std::filesystem::path& target) {
  auto link = scratch / "config.txt";
  std::error_code error;
  std::filesystem::create_symlink(target, link, error);
  if (error) ADD_FAILURE() << "symlink: " << error.message();
  return link;
}

const OpenCase kOpenCases[] = {
    {"Fifo", Fifo, kConfigNotRegularFile},
    {"LinkToFifo", [](const ScratchDir& s) { return LinkTo(s, Fifo(s)); }, kConfigNotRegularFile},
    {"CharacterDevice", [](const ScratchDir&) { return std::filesystem::path("/dev/null"); },
     kConfigNotRegularFile},
    {"LinkToDirectory", [](const ScratchDir& s) { return LinkTo(s, kFixtures); }, EISDIR},
    {"DanglingLink", [](const ScratchDir& s) { return LinkTo(s, s / "gone.txt"); }, ENOENT},
    {"LinkToRegularFileIsRead",
     [](const ScratchDir& s) { return LinkTo(s, kFixtures / "config_00_to_0f.txt"); }, 0},
};
#endif

INSTANTIATE_TEST_SUITE_P(Paths, ConfigBlockOpen, ::testing::ValuesIn(kOpenCases),
                         testing::ParamName{});

TEST(ConfigBlockOpen, OnlyTheRefusalOfOtherFilesHasItsOwnText) {
  EXPECT_EQ(ConfigBlock::OpenErrorText(kConfigNotRegularFile), "not a regular file");
  EXPECT_EQ(ConfigBlock::OpenErrorText(EISDIR), std::strerror(EISDIR));
  EXPECT_EQ(ConfigBlock::OpenErrorText(ENOENT), std::strerror(ENOENT));
}

struct ChecksumCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint16_t checksum;
};

class InternetChecksumValues : public ::testing::TestWithParam<ChecksumCase> {};

TEST_P(InternetChecksumValues, MatchesWorkedValue) {
  EXPECT_EQ(InternetChecksum(GetParam().bytes), GetParam().checksum);
}

std::vector<std::uint8_t> Bytes254(std::uint8_t fill, std::vector<std::uint8_t> head = {}) {
  std::vector<std::uint8_t> bytes(254, fill);
  std::copy(head.begin(), head.end(), bytes.begin());
  return bytes;
}

std::vector<std::uint8_t> ZeroToFBlockTail() {
  std::vector<std::uint8_t> bytes;
  for (int i = 2; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i % 16));
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Worked, InternetChecksumValues,
    ::testing::Values(ChecksumCase{"AllZero", Bytes254(0x00), 0xFFFF},
                      ChecksumCase{"AllOnes", Bytes254(0xFF), 0x0000},
                      ChecksumCase{"LittleEndianWords", Bytes254(0x00, {0x12, 0x34}), 0xCBED},
                      ChecksumCase{"ZeroToFLines", ZeroToFBlockTail(), 0xFD7B},
                      // 0xFFFF + 0xFFFF carries twice through the fold.
                      ChecksumCase{"CarryFolds", {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 0xFFFE}),
    testing::ParamName{});

}  // namespace
}  // namespace brindle
