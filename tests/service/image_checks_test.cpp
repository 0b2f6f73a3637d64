// What is refused before any device is touched, asked of the service directly.
#include "service/image_checks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/refusal.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::service {
namespace {

// Tests CheckImage's verdict on an image and the text that DescribeConfigStop makes of a stopped
// configuration parse. The parameterized suite runs table rows through CheckImage and joins
// warnings, details and the refusal's wording into one string, which must contain the row's
// phrase. The ConfigStopText tests each parse a small text into a fresh ConfigBlock and compare
// the described stop, with its line and column numbers, against expected text. Rows about
// configuration texts share one sample, read once into kConfig.
std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parentheses are not needed to get the range constructor: string iterators do not convert to
// bytes, so the braces cannot be taken as a list of two elements. A negative char wraps modulo 256
// and keeps its bit pattern.
std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

struct ImageCase {
  const char* name;
  std::vector<std::uint8_t> image;  // or, when empty, `zeros` zero bytes
  // Wins over `image` when above zero. The table then holds only a number, and a buffer of 64 MiB
  // exists only while its own test runs.
  std::size_t zeros;
  bool configuration;
  bool force;
  // nullopt means the image must be accepted; the phrase is then sought in warnings and details
  // alone.
  std::optional<RefusalKind> refused;
  std::string said;  // a piece of what the refusal or the warnings say
};

class ImageRefusals : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageRefusals, AreDataWordedOnce) {
  const auto& c = GetParam();
  CheckNotes notes;
  const std::vector<std::uint8_t> image =
      c.zeros > 0 ? std::vector<std::uint8_t>(c.zeros) : c.image;
  const auto refusal = CheckImage("fw.bin", image, c.configuration, c.force, &notes);
  // Has to be an ASSERT: past it, a refusal implies that the row names a kind, so dereferencing
  // c.refused below is valid.
  ASSERT_EQ(refusal.has_value(), c.refused.has_value());
  std::string said;
  // The newline after each entry keeps a phrase from matching across the end of one and the start
  // of the next.
  for (const auto& line : notes.warnings) said += line + "\n";
  for (const auto& line : notes.details) said += line + "\n";
  if (refusal) {
    EXPECT_EQ(refusal->kind, *c.refused);
    EXPECT_EQ(refusal->subject, "fw.bin");
    said += Wording(*refusal);
  }
  EXPECT_NE(said.find(c.said), std::string::npos) << said;
}

// If the sample cannot be read this is empty, and ConfigTextAsBinary then fails, because its input
// becomes the same as that of the Empty row.
const std::string kConfig = ReadWhole(BRINDLEIAP_SAMPLES "/config.txt");

// Rows come in pairs that differ in one flag: the empty image and the short text turn from a
// refusal into a warning under force, and the whole sample is refused as binary but accepted as
// configuration. The size row is (64 << 20) + 1 = 67108865 bytes, one past the limit. A text cut
// to 100 characters has room for at most 50 two-digit values, well short of 256.
INSTANTIATE_TEST_SUITE_P(
    Images, ImageRefusals,
    ::testing::Values(
        ImageCase{"Empty",
                  {},
                  0,
                  false,
                  false,
                  RefusalKind::ImageEmpty,
                  "fw.bin: the image is empty: there is nothing to download"},
        ImageCase{"EmptyForced", {}, 0, false, true, std::nullopt, "(--force: sending it anyway)"},
        ImageCase{"OneByte", {0x00}, 0, false, false, std::nullopt, ""},
        ImageCase{"OneByteMoreThan64MiB",
                  {},
                  (64U << 20) + 1,
                  false,
                  false,
                  RefusalKind::ImageTooLarge,
                  "the image has 67108865 bytes"},
        ImageCase{"ConfigTextAsBinary", Bytes(kConfig), 0, false, false,
                  RefusalKind::ImageIsConfigText, "use --type config"},
        ImageCase{"ShortConfigTextNamesItsFile", Bytes(kConfig.substr(0, 100)), 0, true, false,
                  RefusalKind::ConfigValueCount,
                  "fw.bin: the configuration text does not hold 256 values"},
        ImageCase{"ShortConfigTextForced", Bytes(kConfig.substr(0, 100)), 0, true, true,
                  std::nullopt, "without a checksum"},
        ImageCase{"WholeConfigText", Bytes(kConfig), 0, true, false, std::nullopt, ""}),
    testing::ParamName{});

TEST(ConfigStopText, NamesFileLineColumnAndCount) {
  ConfigBlock block;
  const auto result = block.BuildFromText("00 01\n02 zz\n");
  EXPECT_EQ(DescribeConfigStop("a.txt", result),
            "a.txt:2:4: the parse stopped: value 4 is not two hex digits; 3 values, 256 expected\n"
            "a.txt:1: this line holds 2 values, 16 expected (the first line short of values)");
}

TEST(ConfigStopText, ExplainsTheReadLimitOfLongLines) {
  ConfigBlock block;
  // Two digits and 125 x's fill one read of 127 characters exactly. The next read starts at column
  // 128 and finds only the newline, hence the stop at 1:128.
  const auto result = block.BuildFromText("00" + std::string(125, 'x') + "\n");
  EXPECT_EQ(DescribeConfigStop("a.txt", result),
            "a.txt:1:128: the parse stopped: the line ends where value 2 should start (lines are "
            "read 127 characters at a time); 1 values, 256 expected\n"
            "a.txt:1:3: 'x', not a space, follows value 1 of this line; the line was read on only "
            "from column 128 (lines are read 127 characters at a time)");
}

// `lines` lines of sixteen values joined by `separator`.
std::string ValueLines(int lines, char separator) {
  std::string line = "00";
  // The std::string is needed: a char added to a plain literal would be pointer arithmetic, not
  // concatenation.
  for (int v = 1; v < 16; ++v) line += separator + std::string("00");
  std::string text;
  for (int l = 0; l < lines; ++l) text += line + "\n";
  return text;
}

TEST(ConfigStopText, NamesTheFirstShortLineAndTheCutOnes) {
  ConfigBlock block;
  // The literal is split after \x1B because a hex escape takes in every hex digit that follows, so
  // 06 would become part of it.
  const auto result = block.BuildFromText(ValueLines(1, ' ') + "00 01,02\n" + "03 04\n" +
                                          "05\x1B"
                                          "06\n");
  EXPECT_EQ(DescribeConfigStop("a.txt", result),
            "a.txt:5:1: the parse stopped: the text ends here; 21 values, 256 expected\n"
            "a.txt:2: this line holds 2 values, 16 expected (the first line short of values)\n"
            "a.txt:2:6: ',', not a space, follows value 2 of this line; the rest of the line was "
            "not read\n"
            "a.txt:4:3: the byte 0x1B, not a space, follows value 1 of this line; the rest of the "
            "line was not read");
}

TEST(ConfigStopText, NamesCutsBeyondTheBlockToo) {
  ConfigBlock block;
  // Sixteen full lines give 256 values, so AA is number 257. BB is lost behind the tab, which
  // keeps the count at 257.
  const auto result = block.BuildFromText(ValueLines(16, ' ') + "AA\tBB\n");
  EXPECT_EQ(DescribeConfigStop("a.txt", result),
            "a.txt:17:1: value 257 is one too many; 257 values, 256 expected\n"
            "a.txt:17: this line holds 1 value, 16 expected (the first line short of values)\n"
            "a.txt:17:3: a tab, not a space, follows value 1 of this line; the rest of the line "
            "was not read");
}

TEST(ConfigStopText, SaysWhereALongCutLineIsReadOn) {
  ConfigBlock block;
  // The digits, the tab and 124 x's make 127 characters, which puts 01 at column 128, the start of
  // the next read.
  const auto result = block.BuildFromText("00\t" + std::string(124, 'x') + "01\n");
  EXPECT_NE(DescribeConfigStop("a.txt", result)
                .find("\na.txt:1:3: a tab, not a space, follows value 1 of this line; the line "
                      "was read on only from column 128 (lines are read 127 characters at a "
                      "time)"),
            std::string::npos)
      << DescribeConfigStop("a.txt", result);
}

TEST(ConfigStopText, NamesSixteenCutLinesThenCountsTheRest) {
  ConfigBlock block;
  // All 20 lines are cut at column 3; 16 are named and the other 20 - 16 = 4 are only counted.
  const auto result = block.BuildFromText(ValueLines(20, '\t'));
  const std::string text = DescribeConfigStop("a.txt", result);
  EXPECT_NE(text.find("a.txt:16:3: a tab"), std::string::npos) << text;
  EXPECT_EQ(text.find("a.txt:17:3:"), std::string::npos) << text;
  const std::string last = "\na.txt: 4 more lines were cut short by a character other than a space";
  // Without this check a text shorter than `last` would make the unsigned subtraction below wrap,
  // and substr would throw.
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(ConfigStopText, NothingMoreForAnEvenText) {
  ConfigBlock block;
  // 3 * 16 = 48 values with no short or cut line, so the stop is the whole message. It lies at
  // 4:1, just after the last newline.
  const auto result = block.BuildFromText(ValueLines(3, ' '));
  EXPECT_EQ(DescribeConfigStop("a.txt", result),
            "a.txt:4:1: the parse stopped: the text ends here; 48 values, 256 expected");
}

}  // namespace
}  // namespace brindle::service
