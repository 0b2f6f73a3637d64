// The production line's parts that need no process: station bookkeeping against a fake
// clock, the simulated line's grammar, the Status line reading, the image digest and the
// traceability log under concurrent writers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/production/device_run.h"
#include "cli/production/sha256.h"
#include "cli/production/simulated_line.h"
#include "cli/production/staged_signals.h"
#include "cli/production/station_book.h"
#include "cli/production/traceability_log.h"
#include "tests/common/param_name.h"

namespace brindle::cli {
namespace {

using namespace std::chrono_literals;
using Clock = StationBook::Clock;

// Tests the parts of the line one by one, mostly through tables of cases that a single test body
// runs. The station book gets its time as an argument, so its cases cover seconds without waiting,
// whereas simulated arrivals and staged signals use short real delays. The signal test and the
// concurrent log test fork; their children report through a pipe or their exit status and leave by
// _exit, so they never run on into the parent's tests. The simulated inventory is also taken
// through a complete device run, to compare what it received with the image file.
InventoryDevice Board(const std::string& serial, const std::string& port,
                      const std::string& syspath = "/sys/x") {
  return {.node = "/dev/hidraw-" + serial + port,
          .serial = serial,
          .port = port,
          .syspath = syspath,
          .vendor_id = 0x7A3E,
          .product_id = 0x5C21};
}

// One step of a station's life: at `at` ms these boards are present (by letter), the jobs of
// `finish` end, and `flash` are the boards the book answers.
struct Step {
  // Counted from the start of the case, not from the step before.
  int at;
  std::string present;
  // Applied before the boards of the same step are shown to the book, so a job can end and its
  // board be gone in one step.
  std::string finish;
  std::string flash;
};

struct BookCase {
  std::string name;
  // How long a board must be away before its return counts as a new plug-in. With 3000, a board
  // gone at 100 is flashed again when it returns at 3100, but not at 600.
  int rearm_ms;
  std::vector<Step> steps;
};

InventoryDevice Letter(char letter) {
  // 'a'..'c' have serial and port; 'x' has neither and is known by its sysfs path alone;
  // 'A' is 'a' on another port: another device.
  if (letter == 'x') return Board("", "", "/sys/devices/virtual/x");
  if (letter == 'A') return Board("a", "9");
  // These letters share port "1", so 'a' and 'b' are told apart by their serial numbers alone.
  return Board(std::string(1, letter), "1");
}

class StationBookTimeline : public ::testing::TestWithParam<BookCase> {};

TEST_P(StationBookTimeline, FlashesOncePerPlugIn) {
  const auto& c = GetParam();
  StationBook book(std::chrono::milliseconds(c.rearm_ms));
  const Clock::time_point start{};
  for (const Step& step : c.steps) {
    // The order matters: a job reported as ended after the update would still count as running
    // when the book decides about this step.
    for (char letter : step.finish) book.Finished(Letter(letter));
    std::vector<InventoryDevice> present;
    for (char letter : step.present) present.push_back(Letter(letter));
    std::string flashed;
    for (const auto& device : book.Update(present, start + std::chrono::milliseconds(step.at))) {
      // Turns a device back into its letter. The empty serial number is tested first, as it has no
      // first character to show, and port "9" marks 'A', whose serial number is the same as that
      // of 'a'.
      flashed += device.serial.empty() ? 'x' : (device.port == "9" ? 'A' : device.serial[0]);
      // Without this the book would answer the same board again at the next step.
      book.Started(device);
    }
    // Comparing strings also checks the order of the answers and that no board is answered twice
    // in one step.
    EXPECT_EQ(flashed, step.flash) << "at " << step.at << " ms";
  }
}

// The rearm limit is inclusive and runs from the step where the board is first missing: gone at
// 2000 and back at 4999 is 2999 ms and not flashed, gone at 6000 and back at 9000 is exactly 3000
// ms and flashed. A short return starts the count afresh, as for 'x', which is back at 200, gone
// at 300 and flashed at 3400. A board that returns while its job still runs is not flashed, even
// once that job ends with the board still present.
INSTANTIATE_TEST_SUITE_P(
    Station, StationBookTimeline,
    ::testing::Values(
        BookCase{"PresentAtStartAreFlashed", 3000, {{0, "ab", "", "ab"}, {100, "ab", "", ""}}},
        BookCase{"ArrivalsJoinRunningJobs",
                 3000,
                 {{0, "a", "", "a"}, {100, "ab", "", "b"}, {200, "abc", "a", "c"}}},
        BookCase{"StayingAfterResultIsNotFlashedAgain",
                 3000,
                 {{0, "a", "", "a"}, {100, "a", "a", ""}, {10000, "a", "", ""}}},
        BookCase{"ReEnumerationRightAfterDownloadIsNotFlashed",
                 3000,
                 {{0, "a", "", "a"}, {100, "", "a", ""}, {600, "a", "", ""}, {5000, "a", "", ""}}},
        BookCase{"ReplugAfterRearmIsFlashed",
                 3000,
                 {{0, "a", "", "a"}, {100, "", "a", ""}, {3100, "a", "", "a"}}},
        BookCase{"AbsenceCountsFromWhenItWentAway",
                 3000,
                 {{0, "a", "", "a"},
                  {1000, "a", "a", ""},
                  {2000, "", "", ""},
                  {4999, "a", "", ""},
                  {6000, "", "", ""},
                  {9000, "a", "", "a"}}},
        BookCase{"RemovedWhileRunningIsNotFlashedTwiceAtOnce",
                 3000,
                 {{0, "a", "", "a"}, {100, "", "", ""}, {200, "a", "", ""}, {300, "a", "a", ""}}},
        BookCase{"ReturnAfterRearmWhileStillRunningWaits",
                 3000,
                 {{0, "a", "", "a"}, {100, "", "", ""}, {5000, "a", "", ""}, {5100, "a", "a", ""}}},
        BookCase{"ZeroRearmFlashesEveryPlugIn",
                 0,
                 {{0, "a", "", "a"}, {100, "", "a", ""}, {200, "a", "", "a"}}},
        BookCase{
            "SamePortOtherSerialIsAnotherBoard", 3000, {{0, "a", "", "a"}, {100, "ab", "a", "b"}}},
        BookCase{"SameSerialOtherPortIsAnotherDevice", 3000, {{0, "aA", "", "aA"}}},
        BookCase{"NoSerialNoPortKnownBySysfsPath",
                 3000,
                 {{0, "x", "", "x"},
                  {100, "", "x", ""},
                  {200, "x", "", ""},
                  {300, "", "", ""},
                  {3400, "x", "", "x"}}},
        BookCase{"TwoInterfacesOfOneBoardAreOneJob", 3000, {{0, "aa", "", "a"}}}),
    testing::ParamName{});

// Being answered leaves no mark on a board. Until the caller reports a start, each update offers
// it again, so a job that could not be started is not lost.
TEST(StationBook, AnswersACandidateUntilItIsStarted) {
  StationBook book(3s);
  const auto a = Letter('a');
  EXPECT_EQ(book.Update({a}, Clock::time_point{}).size(), 1U);
  EXPECT_EQ(book.Update({a}, Clock::time_point{} + 100ms).size(), 1U);
  book.Started(a);
  EXPECT_TRUE(book.Update({a}, Clock::time_point{} + 200ms).empty());
}

struct LineCase {
  std::string name;
  std::string text;
  int devices;                      // -1: refused
  std::vector<std::string> checks;  // "K:field=value" for device K (from 1)
};

class SimulatedLineText : public ::testing::TestWithParam<LineCase> {};

TEST_P(SimulatedLineText, ParsesDevicesAndTheirFaults) {
  const auto& c = GetParam();
  std::string error;
  const auto scenarios = ParseSimulatedLine(c.text, &error);
  // A refused text must also leave a message, so that the user learns why.
  if (c.devices < 0) {
    EXPECT_FALSE(scenarios);
    EXPECT_FALSE(error.empty());
    return;
  }
  ASSERT_TRUE(scenarios) << error;
  ASSERT_EQ(scenarios->size(), static_cast<std::size_t>(c.devices));
  for (const auto& check : c.checks) {
    // The first character is the device, counted from 1, so "3:latency=2" reads index 2. A single
    // digit is enough for the cases below.
    const auto& s = (*scenarios)[static_cast<std::size_t>(check[0] - '1')];
    // Skips the digit and the colon: "2:busy=2:4" leaves "busy=2:4", with its own colon intact.
    const std::string field = check.substr(2);
    if (field == "latency=2") {
      EXPECT_EQ(s.latency, 2ms) << check;
    } else if (field == "latency=0") {
      EXPECT_EQ(s.latency, 0ms) << check;
    } else if (field == "remove-at=3") {
      EXPECT_EQ(s.remove_at_block, 3) << check;
    } else if (field == "remove-at=none") {
      // -1 stands for a board that is never removed.
      EXPECT_EQ(s.remove_at_block, -1) << check;
    } else {
      // Catches a misspelt check in the table, which would otherwise be compared with the wrong
      // field.
      ASSERT_EQ(field, "busy=2:4");
      EXPECT_EQ(s.busy_attempts, 2) << check;
      EXPECT_EQ(s.busy_state, 4) << check;
    }
  }
}

// A number before the first colon picks a device; in "busy=2:4" a name comes first, so the colon
// belongs to the value. Common items reach all devices wherever they stand, as "latency=2" does
// after an item for device 2. Device numbers must lie between 1 and the count: with devices=2,
// both 0 and 3 are refused.
INSTANTIATE_TEST_SUITE_P(
    Simulate, SimulatedLineText,
    ::testing::Values(
        LineCase{"PlainScenarioIsOneDevice", "latency=2", 1, {"1:latency=2"}},
        LineCase{"OkIsOneDevice", "ok", 1, {"1:latency=0"}},
        LineCase{"CommonItemsGoToEveryDevice",
                 "devices=3,latency=2",
                 3,
                 {"1:latency=2", "3:latency=2", "3:remove-at=none"}},
        LineCase{"DeviceItemGoesToItsDeviceOnly",
                 "devices=3,2:remove-at=3,latency=2",
                 3,
                 {"1:remove-at=none", "2:remove-at=3", "2:latency=2", "3:remove-at=none"}},
        LineCase{"ColonInsideAValueIsNoDevicePrefix",
                 "devices=2,busy=2:4",
                 2,
                 {"1:busy=2:4", "2:busy=2:4"}},
        LineCase{"DeviceItemWithItsOwnColon", "devices=2,2:busy=2:4", 2, {"2:busy=2:4"}},
        LineCase{"ZeroDevices", "devices=0", -1, {}},
        LineCase{"TooManyDevices", "devices=65", -1, {}},
        LineCase{"DeviceCountNotANumber", "devices=two", -1, {}},
        LineCase{"DevicePastTheCount", "devices=2,3:remove-at=1", -1, {}},
        LineCase{"DeviceZero", "devices=2,0:remove-at=1", -1, {}},
        LineCase{"BadItemForOneDevice", "devices=2,2:explode", -1, {}},
        LineCase{"EmptyDeviceItem", "devices=2,2:", -1, {}}),
    testing::ParamName{});

TEST(SimulatedInventory, DevicesAppearApartAndGetTheirOwnSerials) {
  SimulatedInventory inventory({Scenario{}, Scenario{}, Scenario{}}, 0x7A3E, 0x5C21, 60ms);
  // Only the first board is there at once; the others follow at the 60 ms interval given above.
  EXPECT_EQ(inventory.List(0x7A3E, 0x5C21).size(), 1U);
  EXPECT_TRUE(inventory.List(0x1234, 0x5C21).empty());
  // Each wait ends at the next arrival since the last listing.
  auto all = inventory.List(0x7A3E, 0x5C21);
  while (inventory.WaitForArrival(200ms)) all = inventory.List(0x7A3E, 0x5C21);
  ASSERT_EQ(all.size(), 3U);
  // A set drops equal identities, so a size of three shows that no two boards would be taken for
  // the same one.
  std::set<std::string> identities;
  for (const auto& device : all) identities.insert(IdentityOf(device));
  EXPECT_EQ(identities.size(), 3U);
  EXPECT_EQ(all[0].serial, "SIM0001");
  EXPECT_EQ(all[2].serial, "SIM0003");
}

// Discards all reports, for a test that reads the outcome from the return value of the run
// instead.
class QuietReporter final : public ProductionReporter {
 public:
  void Found(const InventoryDevice&) override {}
  void Status(const InventoryDevice&, std::string_view, const std::vector<std::string>&) override {}
  void Progress(const InventoryDevice&, std::int64_t, std::int64_t) override {}
  void Result(const DeviceOutcome&) override {}
  void Tally(int, int, int) override {}
  void Summary(const std::vector<DeviceOutcome>&) override {}
};

TEST(SimulatedInventory, CheckTellsAnImageThatDiffers) {
  // With no interval between arrivals, both boards are in the first listing.
  SimulatedInventory inventory({Scenario{}, Scenario{}}, 0x7A3E, 0x5C21, 0ms);
  const auto devices = inventory.List(0x7A3E, 0x5C21);
  ASSERT_EQ(devices.size(), 2U);
  // The answer is a text describing the mismatch, and an empty text means that the image matches.
  // A board that was never opened must not count as a match, even for size 0 and digest 0.
  EXPECT_FALSE(inventory.CheckReceived(devices[0], 0, 0).empty()) << "never opened";

  const std::filesystem::path image = BRINDLEIAP_SAMPLES "/firmware.bin";
  QuietReporter reporter;
  DeviceRun run(devices[0], inventory.FinderFor(devices[0]), reporter,
                RunSettings{.vendor_id = 0x7A3E,
                            .product_id = 0x5C21,
                            .radio_index = kRadioKvmSystemCode,
                            .file = image,
                            .trace = false});
  const DeviceOutcome outcome = run.Run();
  ASSERT_TRUE(outcome.ok) << outcome.last_error;
  EXPECT_EQ(outcome.bytes, 5000);
  EXPECT_EQ(outcome.chip_revision, 1U);

  // The file is read again here, so the expected size and digest do not come from the run under
  // test.
  std::ifstream in(image, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  Fnv1a64 digest;
  digest.Add(bytes);
  EXPECT_EQ(inventory.CheckReceived(devices[0], bytes.size(), digest.value()), "");
  // One flipped bit in the digest, then a size one byte short: each is wrong by itself, so both
  // values must be compared.
  EXPECT_NE(inventory.CheckReceived(devices[0], bytes.size(), digest.value() ^ 1), "");
  EXPECT_NE(inventory.CheckReceived(devices[0], bytes.size() - 1, digest.value()), "");
  // The right size and digest for the other board still fail, because what was received is kept
  // per device.
  EXPECT_NE(inventory.CheckReceived(devices[1], bytes.size(), digest.value()), "")
      << "the other device received nothing";
}

struct StatusLineCase {
  std::string name;
  std::string line;
  bool error;
  int chip_revision;  // -1: none
};

class StatusLineReading : public ::testing::TestWithParam<StatusLineCase> {};

TEST_P(StatusLineReading, FindsErrorsAndTheChipRevision) {
  const auto& c = GetParam();
  EXPECT_EQ(IsErrorLine(c.line), c.error);
  const auto revision = ChipRevisionOf(c.line);
  // A missing revision becomes -1, which keeps it apart from a revision of 0.
  EXPECT_EQ(revision ? static_cast<int>(*revision) : -1, c.chip_revision);
}

// The revision is read as hexadecimal, so "a" gives 10, and an empty value gives none. The word
// "fail" alone does not make an error: "Burn fail" is not counted as one, while the block and
// status failures are.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatusLineReading,
    ::testing::Values(
        StatusLineCase{"DnloadFail", "DNLOAD FAIL, block number = 2, left len : 400", true, -1},
        StatusLineCase{"CannotOpen", "ERROR: Cannot open this Runtime binary file!!", true, -1},
        StatusLineCase{"GetStatusFail", "Get status fail, block number = 3", true, -1},
        StatusLineCase{"ChipRevisionWrong", "Chip Revision wrong!!", true, -1},
        StatusLineCase{"NotFound", "--- Device not found ---", true, -1},
        StatusLineCase{"BurnFailHidesNothing", "Burn fail", false, -1},
        StatusLineCase{"Success", "--- Runtime firmware is transmitted successfully ---", false,
                       -1},
        StatusLineCase{"ChipRevisionHex", "Chip Revision : a", false, 10},
        StatusLineCase{"ChipRevisionZero", "Chip Revision : 0", false, 0},
        StatusLineCase{"ChipRevisionEmpty", "Chip Revision : ", false, -1}),
    testing::ParamName{});

TEST(LineSplitter, JoinsPiecesAndDropsEmptyLines) {
  LineSplitter splitter;
  // "Runtime " has no line end yet, so it is held back until the next piece completes it to
  // "Runtime file".
  EXPECT_EQ(splitter.Add("\r\n--- Start ---\r\nRuntime "),
            std::vector<std::string>{"--- Start ---"});
  EXPECT_EQ(splitter.Add("file\r\n\r\nnext\n"), (std::vector<std::string>{"Runtime file", "next"}));
  // An unfinished line is not answered, however much of it has arrived.
  EXPECT_TRUE(splitter.Add("no end yet").empty());
}

struct StageCase {
  std::string name;
  std::vector<int> signals;
  // Otherwise 128 plus the number of the signal that ended the child.
  int exit_code;      // 0: the child went on to its own end
  std::string steps;  // the steps taken, as "stage:signal "
};

class StagedSignalsSteps : public ::testing::TestWithParam<StageCase> {};

// In a child process of its own: the signals are blocked there, and the last one ends it.
TEST_P(StagedSignalsSteps, GoOneStepFurtherEachAndThenExit) {
  const auto& c = GetParam();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each side closes the end it does not use. The parent must close its write end, or its last
    // read loop would never see the end of the pipe.
    close(pipe_fds[0]);
    {
      // Two stages are allowed, so a third signal finds no step left and ends the child.
      StagedSignals signals(2, [&](int stage, int signal_number) {
        const std::string step = std::to_string(stage) + ":" + std::to_string(signal_number) + " ";
        [[maybe_unused]] const auto n = write(pipe_fds[1], step.data(), step.size());
        // Steps run one after another on the watcher thread, however long each takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
      // Sent only once the signals are being watched. The parent waits for this byte, because a
      // signal sent earlier could kill the child by its default action.
      [[maybe_unused]] const auto ready = write(pipe_fds[1], "R", 1);
      // Must outlast the signals of the parent, which take about 600 ms for three, so that the
      // child is still here to receive them.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    // Leaves without returning into the test framework, of which the child holds a copy.
    _exit(0);
  }
  close(pipe_fds[1]);
  char ready = 0;
  ASSERT_EQ(read(pipe_fds[0], &ready, 1), 1);
  for (const int signal_number : c.signals) {
    kill(child, signal_number);
    // Longer than the 100 ms a step takes, so each step is over before the next signal. Two equal
    // signals pending together would merge into one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int status = 0;
  // Waiting before reading is possible because the few bytes written fit into the pipe, so the
  // child cannot block on a full one.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  std::string steps;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) steps.append(buffer, n);
  close(pipe_fds[0]);
  EXPECT_EQ(steps, c.steps);
}

// On Linux SIGINT is 2 and SIGTERM is 15, hence "1:2 2:15 ". The last case exits with 128 + 1 for
// SIGHUP, and that signal leaves no step in the text.
INSTANTIATE_TEST_SUITE_P(Signals, StagedSignalsSteps,
                         ::testing::Values(StageCase{"OneStep", {SIGINT}, 0, "1:2 "},
                                           StageCase{"TwoSteps", {SIGINT, SIGTERM}, 0, "1:2 2:15 "},
                                           StageCase{"ThirdExitsAtOnceWithItsNumber",
                                                     {SIGINT, SIGINT, SIGHUP},
                                                     129,
                                                     "1:2 2:2 "}),
                         testing::ParamName{});

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/production-units-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // If no directory was made, the path is still empty and nothing is removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

using Sha256 = TempDir;

TEST_F(Sha256, MatchesKnownDigests) {
  const auto file = dir_ / "abc";
  // The temporary stream closes at the end of the statement, so the text is on file before it is
  // hashed.
  std::ofstream(file) << "abc";
  EXPECT_EQ(Sha256OfFile(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::ofstream(dir_ / "empty").close();
  EXPECT_EQ(Sha256OfFile(dir_ / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file that cannot be read gives no digest, which keeps it apart from an empty file, whose
  // digest is a valid one.
  EXPECT_FALSE(Sha256OfFile(dir_ / "missing"));
}

using TraceabilityLogFile = TempDir;

TEST_F(TraceabilityLogFile, ConcurrentProcessesNeverInterleaveRecords) {
  const std::string path = (dir_ / "line.log").string();
  constexpr int kWriters = 6;
  constexpr int kRecords = 60;
  // Records far larger than a pipe's atomic size: only one write() per record keeps them whole.
  const std::string padding(6000, 'p');
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string error;
      // Opened after the fork, so each writer has a file description of its own and shares no
      // offset with the others.
      auto log = TraceabilityLog::Open(path, &error);
      // A log that did not open counts as a failure and skips the loop, so the parent sees it in
      // the exit status.
      int failures = log ? 0 : 1;
      for (int i = 0; log && i < kRecords; ++i) {
        nlohmann::ordered_json record = {{"writer", writer}, {"record", i}, {"pad", padding}};
        failures += log->Append(record, &error) ? 0 : 1;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(path);
  std::set<std::pair<int, int>> seen;
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions returns a discarded value for broken text, which lets the next
    // check show the start of the torn line.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(record.is_discarded()) << "a torn line: " << line.substr(0, 80);
    EXPECT_EQ(record.at("pad"), padding);
    seen.emplace(record.at("writer").get<int>(), record.at("record").get<int>());
  }
  // Every writer and record number must turn up, 6 * 60 = 360 pairs, so a lost or overwritten
  // record shows as a smaller count.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRecords));
}

TEST_F(TraceabilityLogFile, RefusesAnUnwritablePath) {
  std::string error;
  // The parent directories do not exist and are not created by opening the log.
  EXPECT_FALSE(TraceabilityLog::Open((dir_ / "no" / "such" / "dir.log").string(), &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(TraceabilityLogFile, AFullDiskIsReported) {
  // On Linux this device can be opened, but writing to it fails for lack of space. Opening
  // therefore succeeds, and the error has to come from the append.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::string error;
  auto log = TraceabilityLog::Open("/dev/full", &error);
  ASSERT_TRUE(log) << error;
  EXPECT_FALSE(log->Append({{"event", "x"}}, &error));
  EXPECT_NE(error.find("No space"), std::string::npos) << error;
}

TEST(TraceabilityRecord, CarriesWhatATraceNeeds) {
  DeviceOutcome outcome;
  outcome.device = Board("S1", "1-2");
  outcome.ok = false;
  // More digits than the record keeps: 1.23456 is rounded to 1.235, that is, to milliseconds.
  outcome.seconds = 1.23456;
  outcome.last_error = "DNLOAD FAIL, block number = 2, left len : 400";
  outcome.chip_revision = 10;
  const ImageFacts image{.path = "/img.bin", .size = 5000, .sha256 = "ab12", .type = "kvm"};
  const auto record = TraceabilityRecord(outcome, image);
  EXPECT_EQ(record.at("serial"), "S1");
  EXPECT_EQ(record.at("port"), "1-2");
  // Both IDs are written as upper-case hexadecimal without a prefix, joined by a colon.
  EXPECT_EQ(record.at("vid_pid"), "7A3E:5C21");
  EXPECT_EQ(record.at("chip_revision"), 10);
  EXPECT_EQ(record.at("result"), "fail");
  EXPECT_EQ(record.at("seconds"), 1.235);
  EXPECT_EQ(record.at("sha256"), "ab12");
  EXPECT_EQ(record.at("image_size"), 5000);
  EXPECT_EQ(record.at("last_error"), outcome.last_error);
  const std::string time = record.at("time");
  // The length of a UTC time with milliseconds in the form YYYY-MM-DDTHH:MM:SS.mmmZ: 10 for the
  // date, 1 for the T, 12 for the time and 1 for the Z.
  EXPECT_EQ(time.size(), 24U) << time;
  EXPECT_EQ(time.back(), 'Z');
  EXPECT_FALSE(record.at("host").get<std::string>().empty());
}

}  // namespace
}  // namespace brindle::cli
