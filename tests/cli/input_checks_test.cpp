// The checks the command line makes before it touches a device, called directly.
#include "cli/input_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/cli/cli_run.h"
#include "tests/common/param_name.h"

namespace brindle::cli {
namespace {

struct IdCase {
  const char* name;
  std::string text;
  std::optional<std::uint16_t> value;
};

class StrictHexId : public ::testing::TestWithParam<IdCase> {};

TEST_P(StrictHexId, AcceptsOneToFourDigitsOnly) {
  EXPECT_EQ(ParseStrictHexId(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StrictHexId,
    ::testing::Values(IdCase{"FourDigits", "7A3E", 0x7A3E}, IdCase{"LowerCase", "5c21", 0x5C21},
                      IdCase{"OneDigit", "1", 0x0001}, IdCase{"Prefix", "0x7A3E", 0x7A3E},
                      IdCase{"UpperPrefix", "0XFFFF", 0xFFFF}, IdCase{"ZeroIsAnId", "0", 0x0000},
                      IdCase{"Empty", "", std::nullopt}, IdCase{"BarePrefix", "0x", std::nullopt},
                      IdCase{"NotHex", "zz", std::nullopt}, IdCase{"Negative", "-1", std::nullopt},
                      IdCase{"Plus", "+1", std::nullopt},
                      IdCase{"FiveDigits", "10000", std::nullopt},
                      IdCase{"PrefixAndFiveDigits", "0x10000", std::nullopt},
                      IdCase{"TrailingLetters", "7A3Ezz", std::nullopt},
                      IdCase{"TwoIds", "7A3E5C21", std::nullopt},
                      IdCase{"LeadingSpace", " 7A3E", std::nullopt},
                      IdCase{"DoublePrefix", "0x0x1", std::nullopt}),
    testing::ParamName{});

struct SizeCase {
  const char* name;
  std::uintmax_t size;
  bool accepted;
};

class ImageSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ImageSize, AcceptsOneByteTo64MiB) {
  EXPECT_EQ(CheckImageSize(GetParam().size).empty(), GetParam().accepted)
      << CheckImageSize(GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImageSize,
                         ::testing::Values(SizeCase{"Empty", 0, false},
                                           SizeCase{"OneByte", 1, true},
                                           SizeCase{"Exactly64MiB", 64ULL << 20, true},
                                           SizeCase{"OneByteMore", (64ULL << 20) + 1, false},
                                           SizeCase{"FourGiB", 4ULL << 30, false}),
                         testing::ParamName{});

struct NodeCase {
  const char* name;
  std::string path;  // "$T/" is a scratch directory holding the file "image.bin"
  bool may_be_missing;
  std::string problem;  // a piece of the answer; empty when the node is accepted
};

class DeviceNode : public ::testing::TestWithParam<NodeCase> {};

TEST_P(DeviceNode, RefusesWhatIsNoHidrawNode) {
  ScratchDir scratch;
  scratch.Write("image.bin", "x");
  std::string path = GetParam().path;
  if (path.starts_with("$T/")) path = (scratch.path() / path.substr(3)).string();
  const std::string problem = CheckDeviceNode(path, GetParam().may_be_missing);
  if (GetParam().problem.empty()) {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeviceNode,
    ::testing::Values(NodeCase{"Empty", "", false, "empty path"},
                      NodeCase{"EmptyEvenWhenWaiting", "", true, "empty path"},
                      NodeCase{"NullDevice", "/dev/null", false, "a mem device, not a hidraw node"},
                      NodeCase{"RegularFile", "$T/image.bin", false, "a regular file"},
                      NodeCase{"Directory", "$T/", false, "a directory"},
                      NodeCase{"Missing", "$T/hidraw9", false, "No such file or directory"},
                      // With --wait the node appears when the device does.
                      NodeCase{"MissingWhileWaiting", "$T/hidraw9", true, ""},
                      NodeCase{"MissingFolderWhileWaiting", "$T/image.bin/hidraw9", true,
                               "Not a directory"}),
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
  for (int v = 1; v < 16; ++v) line += separator + std::string("00");
  std::string text;
  for (int l = 0; l < lines; ++l) text += line + "\n";
  return text;
}

TEST(ConfigStopText, NamesTheFirstShortLineAndTheCutOnes) {
  ConfigBlock block;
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
  const auto result = block.BuildFromText(ValueLines(16, ' ') + "AA\tBB\n");
  EXPECT_EQ(DescribeConfigStop("a.txt", result),
            "a.txt:17:1: value 257 is one too many; 257 values, 256 expected\n"
            "a.txt:17: this line holds 1 value, 16 expected (the first line short of values)\n"
            "a.txt:17:3: a tab, not a space, follows value 1 of this line; the rest of the line "
            "was not read");
}

TEST(ConfigStopText, SaysWhereALongCutLineIsReadOn) {
  ConfigBlock block;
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
  const auto result = block.BuildFromText(ValueLines(20, '\t'));
  const std::string text = DescribeConfigStop("a.txt", result);
  EXPECT_NE(text.find("a.txt:16:3: a tab"), std::string::npos) << text;
  EXPECT_EQ(text.find("a.txt:17:3:"), std::string::npos) << text;
  const std::string last = "\na.txt: 4 more lines were cut short by a character other than a space";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(ConfigStopText, NothingMoreForAnEvenText) {
  ConfigBlock block;
  const auto result = block.BuildFromText(ValueLines(3, ' '));
  EXPECT_EQ(DescribeConfigStop("a.txt", result),
            "a.txt:4:1: the parse stopped: the text ends here; 48 values, 256 expected");
}

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ConfigTextAsImage, OnlyCompleteConfigurationTextCounts) {
  const std::string config = ReadWhole(BRINDLEIAP_SAMPLES "/config.txt");
  EXPECT_TRUE(ReadsAsConfigText(Bytes(config)));
  EXPECT_FALSE(ReadsAsConfigText(Bytes(config.substr(0, 100))));
  EXPECT_FALSE(ReadsAsConfigText(Bytes(ReadWhole(BRINDLEIAP_SAMPLES "/firmware.bin"))));
}

}  // namespace
}  // namespace brindle::cli
