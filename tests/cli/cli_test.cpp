// The command line as scripts see it: exit codes and what it prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "tests/cli/cli_run.h"
#include "tests/common/param_name.h"

namespace brindle {
namespace {

// Objects at namespace scope in one file are initialised in the order they are written, so this
// must stay above kImage and kConfig, which are built from it.
const std::string kSamples = BRINDLEIAP_SAMPLES;

// One run of the command line and what it must give. The constructor's defaults let a case stop
// after the last thing it checks. An empty list of pieces checks nothing of that stream:
// UnknownScenario asks for exit code 2, not for silence.
struct CliCase {
  CliCase(const char* name_, std::string args_, int exit_code_,
          std::vector<std::string> expected_ = {}, std::vector<std::string> expected_err_ = {},
          std::string redirect_ = {})
      : name(name_),
        args(std::move(args_)),
        exit_code(exit_code_),
        expected(std::move(expected_)),
        expected_err(std::move(expected_err_)),
        redirect(std::move(redirect_)) {}

  // A bare pointer is enough because the cases pass string literals, which live as long as the
  // program.
  const char* name;
  // The text goes through a shell, so quoting counts: '' is an empty argument, and an unquoted
  // space separates two.
  std::string args;  // "$T/" stands for the suite's scratch directory
  // In the cases below 0 is success, 1 a job or an output that failed, 2 refused input or
  // arguments, and 3 a device that was not found.
  int exit_code;
  std::vector<std::string> expected;      // pieces of standard output, in this order
  std::vector<std::string> expected_err;  // pieces of standard error, in this order
  // Left empty, standard output stays on the pipe that RunProgram reads. With ">/dev/full" or
  // ">&-" nothing reaches that pipe, so those cases expect no pieces of it.
  std::string redirect;                   // of standard output, in shell words
};

// Looks for the pieces one after another, each search starting where the last match ended. Order
// therefore counts, other text may stand between, and one stretch of text cannot serve two pieces:
// "ab" then "b" is found in "abb", the second at offset 2, but not in "ab".
void ExpectPieces(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const auto& piece : pieces) {
    const auto found = text.find(piece, at);
    // ASSERT leaves this helper only: the pieces after a missing one are not looked for, but the
    // calling test goes on. Without that return, npos plus the piece's length would wrap round to
    // a small offset and the search would go on from there.
    ASSERT_NE(found, std::string::npos) << "missing \"" << piece << "\" in:\n" << text;
    at = found + piece.size();
  }
}

// Files every case may name: sparse ones cost no disk and no time to make.
class CommandLine : public ::testing::TestWithParam<CliCase> {
 protected:
  // googletest makes a suite of its own from each INSTANTIATE_TEST_SUITE_P, so this runs once
  // before each group of cases, not before each case. The cases of a group share the files and
  // must leave them as they are.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir;
    scratch_->Write("empty.bin", "");
    // 64 << 20 is 67108864 bytes, or 65536 blocks of 1024 bytes, the largest image accepted. The
    // next file is one byte over that limit.
    scratch_->Sparse("64mib.bin", 64 << 20);
    scratch_->Sparse("64mib-plus-1.bin", (64 << 20) + 1);
    scratch_->Write("bad-digit.txt", "00 01\n02 0G\n");
    scratch_->Write("long-tail.txt",
                    "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10\n00\n00 zz\n");
    scratch_->Write("257.txt", ReadWhole(BRINDLEIAP_SAMPLES "/config.txt") + "AA\n");
    // The sample with its third line one value short, and with tabs on its second line.
    std::vector<std::string> lines;
    const std::string config = ReadWhole(BRINDLEIAP_SAMPLES "/config.txt");
    // Splits the sample into lines that keep their line break: the length end - at + 1 takes it
    // in, and the next line starts right after it. The loop relies on the sample ending in a line
    // break, since only then is the last `end` a real position and end + 1 the size that stops the
    // loop.
    for (std::size_t at = 0, end = 0; at < config.size(); at = end + 1) {
      end = config.find('\n', at);
      lines.push_back(config.substr(at, end - at + 1));
    }
    // Each variant starts from its own copy of the untouched lines, so each file differs from the
    // sample in one line only.
    auto short_line = lines;
    // Index 2 is the third line. The three characters are the first value's two digits and the
    // space after them, which leaves 15 values on that line and 255 in the file.
    short_line[2].erase(0, 3);
    scratch_->Write("short-line-3.txt", Joined(short_line));
    auto tabs = lines;
    std::replace(tabs[1].begin(), tabs[1].end(), ' ', '\t');
    scratch_->Write("tab-line-2.txt", Joined(tabs));
  }
  // Puts nothing between the lines, because each still carries its own line break.
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line;
    return text;
  }
  // Runs after each group's last case. The next group's SetUpTestSuite makes a new directory, so
  // the pointer is null in between and not left dangling.
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  // The cases are built before the scratch directory exists, so they can hold only the marker
  // "$T/" and the path is put in when a case runs. Each pass replaces the first marker still left,
  // three characters, by the directory and a slash, until none is found; the directory's own path
  // must therefore not contain the marker. The text is taken by value, so the case itself stays
  // unchanged.
  static std::string Expand(std::string text) {
    for (auto at = text.find("$T/"); at != std::string::npos; at = text.find("$T/")) {
      text.replace(at, 3, scratch_->path().string() + "/");
    }
    return text;
  }

  // Static because the suite's set-up and tear-down are static and the cases share it. A pointer,
  // so that the directory is made when a group starts and not when the program loads.
  static ScratchDir* scratch_;
};

ScratchDir* CommandLine::scratch_ = nullptr;

// One run of the program serves all the checks. They are EXPECTs, or an ASSERT inside ExpectPieces
// that ends only that helper, so a failing case shows everything that differs and not just the
// first thing.
TEST_P(CommandLine, ExitsWithCodeAndPrints) {
  const auto& c = GetParam();
  const Outcome outcome = RunCli(Expand(c.args), c.redirect);
  // Both streams are printed with a wrong code, because the number alone does not tell why the
  // program ended that way.
  EXPECT_EQ(outcome.exit_code, c.exit_code) << outcome.out << outcome.err;
  ExpectPieces(outcome.out, c.expected);
  std::vector<std::string> err_pieces;
  // Messages on standard error name scratch files by their full path, so these pieces need the
  // same expansion as the arguments. The pieces of standard output are compared as written, and no
  // case puts the marker in them.
  for (const auto& piece : c.expected_err) err_pieces.push_back(Expand(piece));
  ExpectPieces(outcome.err, err_pieces);
  EXPECT_EQ(outcome.out.find('\r'), std::string::npos) << "CR LF is shown as a plain line end";
  // A usage error is found before any device is searched for.
  if (c.exit_code == 2) {
    // This is the end of "--- Find device ---", the line that opens the search in a download that
    // gets that far.
    EXPECT_EQ(outcome.out.find("device ---"), std::string::npos);
  }
}

// The sample is 5000 bytes, which makes five blocks: four of 1024 bytes and a last one of 904. Its
// size and its SHA-256 are written out in the cases below, so another image in its place means
// changing those too.
const std::string kImage = kSamples + "/firmware.bin";
// 784 bytes of text that stand for 256 values. Sent with --type config the device gets 256 bytes;
// forced through as a binary image it gets all 784, which is how the cases tell the two ways
// apart.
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
        CliCase{"LowerCaseAndPrefixedIds",
                "download --simulate --vid 7a3e --pid 0X5c21 " + kImage,
                0,
                {"--- Find device ---"}},
        CliCase{"OtherIdsAreSearchedAndNamed",
                "download --simulate --vid 0x1 --pid 02 " + kImage,
                3,
                {"--- Device not found ---\n\n"},
                {"no device with VID:PID 0001:0002"}},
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
                {"Values: 48\nChecksum: none\n"},
                {"The Length of SW Configuation in text file is wrong !!\n",
                 "config_short.txt:4:1: the parse stopped: the text ends here; 48 values, 256 "
                 "expected\n"}},
        CliCase{"ConfigDryRunMissingFile",
                "config-block /nonexistent.txt",
                2,
                {},
                {"Cannot open this text file!! (/nonexistent.txt: No such file or directory)"}},
        CliCase{
            "ConfigDryRunOfFolderIsNoDump", "config-block " + kSamples, 2, {}, {"Is a directory"}},
        CliCase{"ConfigDryRunNamesIgnoredTails",
                "config-block $T/long-tail.txt",
                2,
                {"Values: 18\n", "Ignored: line 1, the text after its 16th value\n"},
                {"long-tail.txt:3:4: the parse stopped: value 19 is not two hex digits"}},
        CliCase{"ConfigDryRunLocatesOneValueTooMany",
                "config-block $T/257.txt",
                2,
                {"Values: 257\n"},
                {"257.txt:17:1: value 257 is one too many; 257 values, 256 expected"}},
        CliCase{"ConfigDryRunNamesShortLine",
                "config-block $T/short-line-3.txt",
                2,
                {"Values: 255\n"},
                {"The Length of SW Configuation in text file is wrong !!\n",
                 "$T/short-line-3.txt:17:1: the parse stopped: the text ends here; 255 values, 256 "
                 "expected\n",
                 "$T/short-line-3.txt:3: this line holds 15 values, 16 expected"}},
        CliCase{"ConfigDryRunNamesTabCut",
                "config-block $T/tab-line-2.txt",
                2,
                {"Values: 241\n"},
                {"$T/tab-line-2.txt:17:1: the parse stopped: the text ends here; 241 values",
                 "$T/tab-line-2.txt:2: this line holds 1 value, 16 expected",
                 "$T/tab-line-2.txt:2:3: a tab, not a space, follows value 1 of this line; the "
                 "rest of the line was not read\n"}},
        CliCase{"ConfigDryRunOfDeviceIsNoDump",
                "config-block /dev/null",
                2,
                {},
                {"Cannot open this text file!! (/dev/null: not a regular file)"}},
        CliCase{"Version", "--version", 0, {"1.0.0"}}),
    testing::ParamName{});

// IDs are 1 to 4 hex digits with an optional 0x; anything else is refused before a search.
CliCase BadId(const char* name, const std::string& option, const std::string& value) {
  // The single quotes are for the shell: they bring an empty value or one with a leading space to
  // the program as one argument, so a value given here must not contain a single quote. The
  // message is expected to quote the value in the same way. Exit code 2 also makes the test check
  // that no search was started.
  return {name,
          "download --simulate " + option + " '" + value + "' " + kImage,
          2,
          {},
          {option + ": '" + value + "' is not 1 to 4 hex digits"}};
}

// Each value breaks the rule in its own way. Two of them would turn into usable IDs if they were
// merely cut to 16 bits: 10000 would become 0, and 7A3E5C21 would become 5C21. "0x" has the prefix
// but no digit after it, and " 5C21" would be right without its space.
INSTANTIATE_TEST_SUITE_P(
    Ids, CommandLine,
    ::testing::Values(BadId("NotHex", "--vid", "zz"), BadId("Negative", "--vid", "-1"),
                      BadId("Empty", "--vid", ""), BadId("FiveDigits", "--vid", "10000"),
                      BadId("TrailingLetters", "--vid", "7A3Ezz"),
                      BadId("BothIdsInOne", "--vid", "7A3E5C21"),
                      BadId("BarePrefix", "--pid", "0x"), BadId("LeadingSpace", "--pid", " 5C21")),
    testing::ParamName{});

// --device must name a hidraw node; a typo is not "no device found".
INSTANTIATE_TEST_SUITE_P(
    DeviceNodes, CommandLine,
    ::testing::Values(CliCase{"Empty", "download --device '' " + kImage, 2, {}, {"empty path"}},
                      CliCase{"CharacterDeviceOfAnotherKind",
                              "download --device /dev/null " + kImage,
                              2,
                              {},
                              {"/dev/null: a mem device, not a hidraw node"}},
                      CliCase{"RegularFile",
                              "download --device " + kImage + " " + kImage,
                              2,
                              {},
                              {"a regular file, not a hidraw node"}},
                      CliCase{"Directory",
                              "download --device /dev " + kImage,
                              2,
                              {},
                              {"/dev: a directory, not a hidraw node"}},
                      CliCase{"Missing",
                              "download --device /dev/hidraw-none " + kImage,
                              2,
                              {},
                              {"/dev/hidraw-none: No such file or directory"}}),
    testing::ParamName{});

// The configuration text is parsed before the search; --force sends it as it is.
INSTANTIATE_TEST_SUITE_P(
    ConfigText, CommandLine,
    ::testing::Values(
        CliCase{"ShortTextStopsBeforeSearch",
                "download --simulate --type config " + std::string(BRINDLEIAP_FIXTURES) +
                    "/config_short.txt",
                2,
                {"The Length of SW Configuation in text file is wrong !!\n"},
                {"config_short.txt:4:1: the parse stopped: the text ends here; 48 values"}},
        CliCase{"BadDigitIsLocated",
                "download --simulate --type config $T/bad-digit.txt",
                2,
                {"The Length of SW Configuation in text file is wrong !!\n"},
                {"$T/bad-digit.txt:2:4: the parse stopped: value 4 is not two hex digits; 3 "
                 "values, 256 expected"}},
        CliCase{"ShortLineIsNamed",
                "download --simulate --type config $T/short-line-3.txt",
                2,
                {"The Length of SW Configuation in text file is wrong !!\n"},
                {"$T/short-line-3.txt:17:1: the parse stopped",
                 "$T/short-line-3.txt:3: this line holds 15 values, 16 expected"}},
        CliCase{"TabCutIsNamed",
                "download --simulate --type config $T/tab-line-2.txt",
                2,
                {},
                {"$T/tab-line-2.txt:2:3: a tab, not a space, follows value 1 of this line"}},
        CliCase{"ForceSendsIncompleteBlock",
                "download --simulate --type config --force " + std::string(BRINDLEIAP_FIXTURES) +
                    "/config_short.txt",
                0,
                {"--- Find device ---", "The Length of SW Configuation in text file is wrong !!\n",
                 "transmitted successfully", "Virtual device received 256 bytes, identical"},
                {"config_short.txt:4:1:", "--force"}},
        CliCase{"BinaryThatIsConfigText",
                "download --simulate " + kConfig,
                2,
                {},
                {"configuration text of 256 values", "use --type config"}},
        CliCase{"BootLoaderThatIsConfigText",
                "download --simulate --type bootloader " + kConfig,
                2,
                {},
                {"use --type config"}},
        CliCase{"ForceSendsConfigTextAsBinary",
                "download --simulate --force " + kConfig,
                0,
                {"File size: 784 bytes.", "Virtual device received 784 bytes, identical"}}),
    testing::ParamName{});

// The production line refuses the same input as a single download, before any device.
INSTANTIATE_TEST_SUITE_P(
    ProductionInput, CommandLine,
    ::testing::Values(
        CliCase{"AllMissingFile",
                "download --all --simulate /nonexistent/image.bin",
                2,
                {},
                {"/nonexistent/image.bin: No such file or directory"}},
        CliCase{"JsonDirectoryIsNoImage",
                "download --json --simulate " + kSamples,
                2,
                {},
                {"not a regular file"}},
        CliCase{"AllEmptyImage", "download --all --simulate $T/empty.bin", 2, {}, {"is empty"}},
        CliCase{"AllBinaryThatIsConfigText",
                "download --all --simulate " + kConfig,
                2,
                {},
                {"configuration text of 256 values", "(--force sends it anyway)"}},
        CliCase{"AllForceSendsConfigTextAsBinary",
                "download --all --simulate --force " + kConfig,
                0,
                {"File size: 784 bytes.", "transmitted successfully"},
                {"(--force: sending it anyway)"}},
        CliCase{"StationShortConfigText",
                "station --count 1 --simulate --type config " + std::string(BRINDLEIAP_FIXTURES) +
                    "/config_short.txt",
                2,
                {},
                {"config_short.txt:4:1: the parse stopped: the text ends here; 48 values"}}),
    testing::ParamName{});

// Block numbers are 16-bit: 65536 blocks of 1024 bytes at most; an empty image sends nothing.
INSTANTIATE_TEST_SUITE_P(
    ImageSize, CommandLine,
    ::testing::Values(
        CliCase{"EmptyImage", "download --simulate $T/empty.bin", 2, {}, {"the image is empty"}},
        CliCase{"ForcedEmptyImage",
                "download --simulate --force $T/empty.bin",
                0,
                {"File size: 0 bytes.", "Virtual device received 0 bytes, identical"}},
        CliCase{"OneByteTooMany",
                "download --simulate $T/64mib-plus-1.bin",
                2,
                {},
                {"67108865 bytes, more than 67108864"}},
        // The refused revision ends the job at the handshake: the size passed the checks
        // without a 64 MiB download.
        CliCase{"Exactly64MiBPasses",
                "download --simulate=chip-rev=0 $T/64mib.bin",
                1,
                {"File size: 67108864 bytes.", "Chip Revision wrong!!"}}),
    testing::ParamName{});

// Arguments a script can get wrong: each refused with exit 2 and a message naming the problem,
// before any device is touched; their right forms pass.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        CliCase{"DevicesBelongToALine",
                "download --json --simulate=devices=2 " + kImage,
                2,
                {},
                {"devices=N, replug=MS and K:ITEM belong to download --all and station"}},
        CliCase{"DeviceItemsBelongToALine",
                "download --simulate=2:busy=1 " + kImage,
                2,
                {},
                {"belong to download --all and station"}},
        CliCase{"SameItemTwice",
                "download --all --simulate=busy=1,busy=3 " + kImage,
                2,
                {},
                {"busy is given twice"}},
        CliCase{"SameItemTwiceForOneDevice",
                "download --all --simulate=devices=2,2:busy=1,2:busy=3 " + kImage,
                2,
                {},
                {"device 2 has busy twice"}},
        CliCase{"DeviceItemOverridesTheLineWide",
                "download --all --simulate=devices=2,busy=1,2:busy=3 " + kImage,
                0,
                {"virtual1  SIM0001", "virtual2  SIM0002"}},
        CliCase{"RearmNotANumber",
                "station --rearm nan --simulate " + kImage,
                2,
                {},
                {"--rearm: 'nan' is not a plain decimal number"}},
        CliCase{"RearmInHex",
                "station --rearm 0x10 --simulate " + kImage,
                2,
                {},
                {"--rearm: '0x10' is not a plain decimal number"}},
        CliCase{"RearmWithExponent",
                "station --rearm 1e3 --simulate " + kImage,
                2,
                {},
                {"--rearm: '1e3' is not a plain decimal number"}},
        CliCase{"CountInHex",
                "station --count 0x3 --simulate " + kImage,
                2,
                {},
                {"--count: '0x3' is not a plain decimal number"}},
        CliCase{"CountZero",
                "station --count 0 --simulate " + kImage,
                2,
                {},
                {"--count: '0' is not between 1 and 1000000"}},
        CliCase{"CountTooManyInPlainNumbers",
                "station --count 2000000 --simulate " + kImage,
                2,
                {},
                {"is not between 1 and 1000000"}},
        CliCase{"WaitTooLong",
                "download --wait 5000 " + kImage,
                2,
                {},
                {"--wait: '5000' is not between 0 and 3600"}},
        CliCase{"TypeInWords",
                "download --type foo --simulate " + kImage,
                2,
                {},
                {"'foo' is not an image type: kvm, bootloader or config"}},
        CliCase{"ExclusionInWords",
                "download --all --device /dev/hidraw0 " + kImage,
                2,
                {},
                {"--device cannot be used with --all"}},
        CliCase{"UnknownOptionIsNamed", "--bogus", 2, {}, {"'--bogus' is not an option here"}},
        CliCase{"UnknownOptionOfACommandIsNamed",
                "download --bogus " + kImage,
                2,
                {},
                {"'--bogus' is not an option or argument of this command"}},
        CliCase{"JsonArgumentRefusalIsAnEvent",
                "download --json --vid zz " + kImage,
                2,
                {"{\"event\":\"error\",\"exit_code\":2,\"message\":\"--vid: 'zz' is not 1 to 4 "
                 "hex digits (0x allowed)\",\"kind\":\"arguments\"}\n"},
                {"--vid: 'zz'"}},
        CliCase{"NodeWaitedForNeverAppears",
                "download --device $T/hidraw9 --wait 1 " + kImage,
                3,
                {"hidraw9 did not appear within the wait"},
                {}},
        CliCase{"UnknownCommandIsNamed", "flash " + kImage, 2, {}, {"'flash' is not a command"}},
        CliCase{"DigestPrefixMatches",
                "download --simulate --expect-sha256 5972357039A3 " + kImage,
                0,
                {"identical to the image"}},
        CliCase{"DigestPrefixDiffers",
                "download --simulate --expect-sha256 000000000000 " + kImage,
                2,
                {},
                {"its SHA-256 is 5972357039a362fcac32c60abcb6bf618edff3dbdf87a8dcb80aec64c48e1f3a, "
                 "not 000000000000"}},
        CliCase{"DigestPrefixTooShort",
                "download --simulate --expect-sha256 5972357039a " + kImage,
                2,
                {},
                {"is not 12 to 64 hex digits"}},
        CliCase{"EmptyLogName",
                "download --simulate --log '' " + kImage,
                2,
                {},
                {"--log needs a file name"}},
        CliCase{"LogIsTheImage",
                "download --simulate --log " + kImage + " " + kImage,
                2,
                {},
                {"is the image file"}},
        // A miss by serial or port reads the same whichever way the devices are taken.
        CliCase{"SerialMissOnOneDevice",
                "download --serial NOPE " + kImage,
                3,
                {"ERROR: no hidraw interface has serial number NOPE\n"},
                {"no device with VID:PID 7A3E:5C21"}},
        CliCase{"SerialMissOnALine",
                "download --all --serial NOPE " + kImage,
                3,
                {},
                {"brindleiap-cli: ERROR: no hidraw interface has serial number NOPE\n",
                 "no device with VID:PID 7A3E:5C21"}},
        CliCase{"PortMissWithJson",
                "download --json --port 9-9 " + kImage,
                3,
                {},
                {"brindleiap-cli: ERROR: no hidraw interface has USB port 9-9\n"}},
        CliCase{"JsonRefusalIsAnEvent",
                "download --json --device /dev/null " + kImage,
                2,
                {"{\"event\":\"error\",\"exit_code\":2,\"message\":\"--device /dev/null: a mem "
                 "device, not a hidraw node\",\"kind\":\"device_node\"}\n"},
                {"--device /dev/null: a mem device, not a hidraw node"}},
        CliCase{"NeverReadySaysWhy",
                "download --simulate=never-ready " + kImage,
                1,
                {},
                {"brindleiap-cli: download failed: the device never became ready\n"}}),
    testing::ParamName{});

// What the output is connected to never decides the exit code of a download; the dry run
// and the listing report output they could not write.
INSTANTIATE_TEST_SUITE_P(
    Output, CommandLine,
    ::testing::Values(
        CliCase{"FullDiskDoesNotFailDownload",
                "download --simulate " + kImage,
                0,
                {},
                {},
                ">/dev/full"},
        // The events are lost, not the download: said once, and the code tells the result.
        CliCase{"FullDiskDoesNotFailJsonEvents",
                "download --json --simulate " + kImage,
                0,
                {},
                {"standard output failed: some JSON events were lost"},
                ">/dev/full"},
        CliCase{"FullDiskKeepsAFailedJsonRunFailed",
                "download --json --simulate=chip-rev=0 " + kImage,
                1,
                {},
                {"some JSON events were lost"},
                ">/dev/full"},
        CliCase{"FullDiskFailsDryRun",
                "config-block " + kConfig,
                1,
                {},
                {"the output could not be written: No space left on device"},
                ">/dev/full"},
        CliCase{"FullDiskFailsList", "list", 1, {}, {"could not be written"}, ">/dev/full"},
        // A closed standard output is /dev/null to the program: nothing fails, and no file it
        // opens takes its place.
        CliCase{"ClosedOutputDryRun", "config-block " + kConfig, 0, {}, {}, ">&-"},
        CliCase{"ClosedOutputList", "list", 0, {}, {}, ">&-"},
        CliCase{"ClosedOutputDownload", "download --simulate " + kImage, 0, {}, {}, ">&-"}),
    testing::ParamName{});

// Help is prose for people: no parser notation, and the scenario table only under the commands
// that simulate, with the items of a line.
TEST(Help, ReadsAsProse) {
  // The empty name asks for the program's own help, which counts as a command that does not
  // simulate and so must not show the scenario table.
  for (const std::string command : {"download", "station", "list", "config-block", ""}) {
    const Outcome help = RunCli(command + " --help");
    EXPECT_EQ(help.exit_code, 0) << command;
    // The option parser's own help layout uses type names and markers such as these. The search is
    // for plain text in this exact case, so a word in capitals that merely contains INT would fail
    // it too.
    for (const char* jargon : {"TEXT:", "INT", "Excludes", "{ok}", "REQUIRED", "FLOAT"}) {
      EXPECT_EQ(help.out.find(jargon), std::string::npos) << command << ": " << jargon;
    }
    const bool simulates = command == "download" || command == "station";
    // One comparison checks both directions: the table must be there for download and station, and
    // must be absent for the others.
    EXPECT_EQ(help.out.find("Scenarios (") != std::string::npos, simulates) << command;
    if (simulates) {
      EXPECT_NE(help.out.find("--simulate[=SCENARIO]"), std::string::npos) << command;
      // The run of spaces belongs to the check, so a change to the width of the table's first
      // column fails here.
      EXPECT_NE(help.out.find("devices=N         plays N devices (1 to 64"), std::string::npos)
          << command;
      EXPECT_NE(help.out.find("K:ITEM"), std::string::npos) << command;
    }
  }
}

// A FIFO is refused at once: reading it would wait for a writer that may never come.
TEST(ConfigBlockInput, FifoIsRefusedWithoutWaitingForAWriter) {
  ScratchDir scratch;
  // The thread below holds this path by reference. The path and the directory are declared before
  // the future, so they are destroyed after it, and the future's destructor waits for the thread.
  const auto fifo = scratch.path() / "config.fifo";
  // An ASSERT, because without the FIFO the run below would test a missing file instead.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // RunCli has no time limit of its own and returns only when the program has ended. On a thread
  // of its own it can be timed from here; launch::async makes sure that it starts now and not at
  // the first get().
  auto run =
      std::async(std::launch::async, [&fifo] { return RunCli("config-block " + fifo.string()); });
  if (run.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    // A reader waiting in open() for a writer is let go by one that comes and goes.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // On Linux, O_RDWR opens a FIFO at once, with or without another end. It counts as the writer
    // that a blocked reader waits for, and closing it gives that reader the end of the file, so
    // that get() below can return.
    if (fd >= 0) close(fd);
    // Records the failure and goes on, so that the run is still collected and its output is
    // checked as well.
    ADD_FAILURE() << "config-block waited on the FIFO";
  }
  const Outcome outcome = run.get();
  EXPECT_EQ(outcome.exit_code, 2) << outcome.err;
  // Compared as a whole: the lists of pieces in a CliCase cannot demand that nothing was printed.
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(
      outcome.err.find("Cannot open this text file!! (" + fifo.string() + ": not a regular file)"),
      std::string::npos)
      << outcome.err;
}

struct SignalCase {
  const char* name;
  int signal_number;
  // The program has to exit with this code itself. If the signal simply killed it,
  // CliProcess::Wait would answer -1.
  int exit_code;
};

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

// The job fails through its own paths once the link is closed: the stop line, its failure
// lines, then "Burn fail", and the shell's code for the signal.
TEST_P(StopSignal, EndsDownloadThroughFailurePaths) {
  // Sends and status requests each wait 100 ms, so the five blocks need at least half a second and
  // the signal falls inside the transfer. The arguments go to execv without a shell, so they need
  // no quotes.
  CliProcess cli({"download", "--simulate=latency=100", kImage});
  // A signal sent straight after the start could arrive before the program is ready to handle it.
  // This line shows that the transfer has begun.
  ASSERT_TRUE(cli.ReadUntil("Start Runtime Transferring...\n")) << cli.out();
  cli.Signal(GetParam().signal_number);
  EXPECT_EQ(cli.Wait(), GetParam().exit_code) << cli.out() << cli.err();
  // Read only after Wait, which takes in the rest of the output before it collects the exit code;
  // earlier the text would be incomplete.
  const std::string& out = cli.out();
  ExpectPieces(out, {"Start Runtime Transferring...\n", "Download stopped by the operator\n",
                     "\nBurn fail\n", "Time Cost: "});
  // If ExpectPieces has already failed for lack of the stop line, `stop` is npos. The second
  // search then begins past the end and finds nothing, and the ASSERT ends the test before substr
  // could throw for a position out of range.
  const auto stop = out.find("Download stopped by the operator\n");
  const auto burn_fail = out.find("\nBurn fail\n", stop);
  ASSERT_NE(burn_fail, std::string::npos);
  // Runs from the stop line up to the line break before "Burn fail". The stop line has no "fail"
  // in it and the closing line is left out, so a match can only come from what the job printed in
  // between.
  const std::string job_lines = out.substr(stop, burn_fail - stop);
  // Both spellings are accepted because the job's failure lines are not all written alike; "DNLOAD
  // FAIL" is one in capitals.
  EXPECT_TRUE(job_lines.find("FAIL") != std::string::npos ||
              job_lines.find("fail") != std::string::npos)
      << "the job's own failure line comes between the stop line and Burn fail:\n"
      << job_lines;
  EXPECT_EQ(out.find("transmitted successfully"), std::string::npos);
}

// The codes are 128 plus the signal's number, as a shell reports them: SIGINT is 2 and gives 130,
// SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129.
INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130},
                                           SignalCase{"Terminate", SIGTERM, 143},
                                           SignalCase{"HangUp", SIGHUP, 129}),
                         testing::ParamName{});

// A plain test may share the name of the parameterised suite, since googletest registers that one
// with its prefix, as Signals/StopSignal.
TEST(StopSignal, SecondSignalExitsAtOnce) {
  // Each report takes 3 s, so the first stop is still waiting for the job when the second
  // signal comes.
  CliProcess cli({"download", "--simulate=latency=3000", kImage});
  ASSERT_TRUE(cli.ReadUntil("Start Runtime Transferring...\n")) << cli.out();
  cli.Signal(SIGTERM);
  // The second signal is sent only after the first has visibly been handled, so this tests a
  // signal during a stop and not two that arrive together.
  ASSERT_TRUE(cli.ReadUntil("Download stopped by the operator\n")) << cli.out();
  // A different signal from the first, so the exit code tells which one ended the program: 130
  // belongs to this one, 143 would belong to SIGTERM.
  cli.Signal(SIGINT);
  EXPECT_EQ(cli.Wait(), 130);
  // "Burn fail" is printed when a stopped job has run to its end, so its absence shows that the
  // program left without waiting for the job.
  EXPECT_EQ(cli.out().find("Burn fail"), std::string::npos) << "it did not wait for the job";
}

// CloseOutput closes the only reading end of the pipe, as the child's copy went away at exec. A
// later write then raises SIGPIPE, which kills a program that leaves it at its default; Wait would
// answer -1 in that case and not 0.
TEST(ClosedPipe, DownloadStillCompletesAndTellsItsResult) {
  // At 20 ms for each report the five blocks take at least 100 ms, so there is still output to
  // come when the pipe is closed.
  CliProcess cli({"download", "--simulate=latency=20", kImage});
  // Any first line will do: it shows that the program is running and has begun to print.
  ASSERT_TRUE(cli.ReadUntil("\n"));
  // `| head -1`: the reader is gone long before the five blocks are through.
  cli.CloseOutput();
  // 0 only when the virtual device holds the whole image.
  EXPECT_EQ(cli.Wait(), 0) << cli.err();
}

}  // namespace
}  // namespace brindle
