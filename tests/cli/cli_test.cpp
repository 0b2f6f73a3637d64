// The command line as scripts see it: exit codes and what it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/param_name.h"

namespace brindle {
namespace {

struct Outcome {
  int exit_code = -1;
  std::string out;  // standard output only
};

Outcome RunCli(const std::string& args) {
  const std::string command = std::string(BRINDLEIAP_CLI) + " " + args + " 2>/dev/null";
  Outcome outcome;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer;
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    outcome.out.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

const std::string kSamples = BRINDLEIAP_SAMPLES;

struct CliCase {
  const char* name;
  std::string args;
  int exit_code;
  std::vector<std::string> expected;  // pieces of standard output, in this order
};

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ExitsWithCodeAndPrints) {
  const auto& c = GetParam();
  const Outcome outcome = RunCli(c.args);
  EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.out;
  std::size_t at = 0;
  for (const auto& piece : c.expected) {
    const auto found = outcome.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing \"" << piece << "\" in:\n" << outcome.out;
    at = found + piece.size();
  }
  EXPECT_EQ(outcome.out.find('\r'), std::string::npos) << "CR LF is shown as a plain line end";
}

const std::string kImage = kSamples + "/firmware.bin";
const std::string kConfig = kSamples + "/config.txt";

INSTANTIATE_TEST_SUITE_P(
    Runs, CommandLine,
    ::testing::Values(
        CliCase{"GoodDownload",
                "download --simulate " + kImage,
                0,
                {"--- Find device ---\n\n",
                 "\n--- Start to transmit Runtime firmware to Brindle device ---\n",
                 "\nRuntime file is loaded. File size: 5000 bytes.\n",
                 "Start Runtime Transferring...\nChip Revision : 1\n",
                 "--- Runtime firmware is transmitted successfully ---\n\n", "Time Cost: 00:00:0",
                 "Virtual device received 5000 bytes, identical to the image.\n"}},
        CliCase{"ConfigurationBlock",
                "download --simulate --type config " + kConfig,
                0,
                {"File size: 784 bytes.", "Virtual device received 256 bytes, identical"}},
        CliCase{"LowerCaseIdsWithLeadingZeros",
                "download --simulate --vid 007a3e --pid 5c21 " + kImage,
                0,
                {"--- Find device ---"}},
        CliCase{"HexPrefixReadsAsZero",
                "download --simulate --vid 0x7A3E " + kImage,
                3,
                {"Enum device over\n--- Device not found ---\n\n"}},
        CliCase{"RevisionZeroFails",
                "download --simulate=chip-rev=0 " + kImage,
                1,
                {"Chip Revision : 0\n\nChip Revision wrong!!\n", "\nBurn fail\n", "Time Cost: "}},
        CliCase{"RemovalEndsJobPromptly",
                "download --simulate=remove-at=2 " + kImage,
                1,
                {"DNLOAD FAIL, block number = 2", "\nBurn fail\n", "--- Device Unpluged---\n\n",
                 "Time Cost: 00:00:00"}},
        CliCase{"UnknownScenario", "download --simulate=explode " + kImage, 2, {}},
        CliCase{"MissingFile", "download --simulate /nonexistent/image.bin", 2, {}},
        CliCase{"DirectoryIsNoImage", "download --simulate " + kSamples, 2, {}},
        CliCase{"UnknownType", "download --simulate --type firmware " + kImage, 2, {}},
        CliCase{"NoSubcommand", "", 2, {}},
        CliCase{"ConfigDryRun",
                "config-block " + kConfig,
                0,
                {"Values: 256\nChecksum: 0xDEBF\n0000: BF DE A5 4D"}},
        CliCase{"ConfigDryRunWrongCount",
                "config-block " + std::string(BRINDLEIAP_FIXTURES) + "/config_short.txt",
                2,
                {"Values: 48\nChecksum: none\n"}},
        CliCase{"ConfigDryRunMissingFile", "config-block /nonexistent.txt", 2, {}},
        CliCase{"Version", "--version", 0, {"1.0.0"}}),
    testing::ParamName{});

}  // namespace
}  // namespace brindle
