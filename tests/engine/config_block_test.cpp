#include "engine/config_block.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/common/param_name.h"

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
