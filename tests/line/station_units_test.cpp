// The station's parts below the window: departures told by the book, the rows a station
// shows and when they go, the yield, and a simulated line whose devices are plugged in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line/loaded_image.h"
#include "line/production_line.h"
#include "line/station_board.h"
#include "line/station_book.h"
#include "simulator/simulated_line.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::line {
namespace {

using namespace std::chrono_literals;
using Clock = StationBook::Clock;

InventoryDevice Board(const std::string& serial, const std::string& port) {
  return {.node = "/dev/hidraw-" + serial + port,
          .serial = serial,
          .port = port,
          .syspath = "/sys/" + serial + port,
          .vendor_id = 0x7A3E,
          .product_id = 0x5C21};
}

DeviceOutcome Outcome(const InventoryDevice& device, OutcomeKind kind) {
  DeviceOutcome outcome;
  outcome.device = device;
  outcome.download.kind = kind;
  outcome.seconds = 1.5;
  return outcome;
}

// A device gone while its job ran, even when the job ended before the book looked again, is
// told as gone during the job; one unplugged after its result is not.
TEST(StationBookDepartures, TellWhetherTheJobWasRunning) {
  StationBook book(3s);
  const auto a = Board("a", "1");
  const auto b = Board("b", "2");
  const Clock::time_point t0{};
  std::vector<StationBook::Departure> gone;
  for (const auto& device : book.Update({a, b}, t0, &gone)) book.Started(device);
  EXPECT_TRUE(gone.empty());
  // a's job ends with a still there; b's job ends because b was pulled.
  book.Finished(a);
  book.Finished(b, false);
  book.Update({a}, t0 + 100ms, &gone);
  ASSERT_EQ(gone.size(), 1U);
  EXPECT_EQ(gone[0].device.serial, "b");
  EXPECT_TRUE(gone[0].mid_job);
  gone.clear();
  book.Update({}, t0 + 5s, &gone);
  ASSERT_EQ(gone.size(), 1U);
  EXPECT_EQ(gone[0].device.serial, "a");
  EXPECT_FALSE(gone[0].mid_job);
  gone.clear();
  book.Update({}, t0 + 6s, &gone);
  EXPECT_TRUE(gone.empty()) << "a departure is told once";
}

// A board plugged in again before the re-arm time is not flashed, and is told once per
// plug-in, so that the operator sees why nothing happens.
TEST(StationBookTooSoon, IsToldOncePerPlugIn) {
  StationBook book(3s);
  const auto a = Board("a", "1");
  const Clock::time_point t0{};
  for (const auto& device : book.Update({a}, t0)) book.Started(device);
  book.Finished(a);
  std::vector<InventoryDevice> too_soon;
  book.Update({}, t0 + 1s, nullptr, &too_soon);
  EXPECT_TRUE(book.Update({a}, t0 + 2s, nullptr, &too_soon).empty());
  ASSERT_EQ(too_soon.size(), 1U);
  EXPECT_EQ(too_soon[0].serial, "a");
  book.Update({a}, t0 + 2500ms, nullptr, &too_soon);
  EXPECT_EQ(too_soon.size(), 1U) << "still there: said once";
  too_soon.clear();
  book.Update({}, t0 + 3s, nullptr, &too_soon);
  EXPECT_EQ(book.Update({a}, t0 + 7s, nullptr, &too_soon).size(), 1U) << "away long enough";
  EXPECT_TRUE(too_soon.empty());
}

struct StageCase {
  const char* name;
  StationRow::State state;
  std::string step;
  std::int64_t bytes;
  std::int64_t total;
  bool gone;
  std::string stage;
};

class Stages : public ::testing::TestWithParam<StageCase> {};

TEST_P(Stages, SayWhereTheBoardStandsInTheOperatorsWords) {
  const auto& c = GetParam();
  StationRow row;
  row.state = c.state;
  row.step = c.step;
  row.bytes = c.bytes;
  row.total = c.total;
  row.gone = c.gone;
  row.rearm = 3000ms;
  EXPECT_EQ(StageText(row), c.stage);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Stages,
    ::testing::Values(
        StageCase{"Found", StationRow::State::Running, "", 0, 0, false, "waiting"},
        StageCase{"Handshake", StationRow::State::Running, "Chip Revision : 1", 0, 0, false,
                  "handshake"},
        StageCase{"Writing", StationRow::State::Running, "Start Runtime Transferring...", 3072,
                  65536, false, "writing 3/64"},
        StageCase{"PartBlock", StationRow::State::Running, "x", 1500, 5000, false, "writing 2/5"},
        StageCase{"Pulled", StationRow::State::Running, "x", 1024, 5000, true,
                  "unplugged during the download"},
        StageCase{"Done", StationRow::State::Passed, "x", 5000, 5000, false,
                  "done - remove the board"},
        StageCase{"Failed", StationRow::State::Failed, "x", 0, 5000, false,
                  "failed - remove the board"},
        StageCase{"BackTooSoon", StationRow::State::Rearming, "", 0, 0, false,
                  "flashed; unplug for 3 s to flash again"},
        StageCase{"Held", StationRow::State::Busy, "", 0, 0, false, "held by another program"}),
    testing::ParamName{});

class Rows : public ::testing::Test {
 protected:
  std::vector<std::string> Serials() const {
    std::vector<std::string> serials;
    for (const auto& row : board_.rows()) serials.push_back(row.device.serial);
    return serials;
  }
  void Find(const InventoryDevice& device) {
    for (std::size_t row : board_.GivingWayTo(device)) board_.Remove(row);
    board_.Add(device, StationBoard::Clock::now());
  }
  void Leave(const InventoryDevice& device, bool mid_job) {
    if (const auto row = board_.Leaving(device, mid_job)) board_.Remove(*row);
  }

  StationBoard board_;
  InventoryDevice a_ = Board("a", "1");
  InventoryDevice b_ = Board("b", "2");
  InventoryDevice c_ = Board("c", "1");  // a's port, another board
};

TEST_F(Rows, AFinishedRowStaysUntilItsDeviceIsUnplugged) {
  Find(a_);
  Find(b_);
  board_.Progress(a_, 2048, 4096);
  board_.Step(a_, "Start Runtime Transferring...");
  EXPECT_EQ(board_.rows()[0].bytes, 2048);
  EXPECT_EQ(board_.rows()[0].step, "Start Runtime Transferring...");
  board_.Result(Outcome(a_, OutcomeKind::Passed));
  EXPECT_EQ(board_.rows()[0].state, StationRow::State::Passed);
  EXPECT_EQ(Serials(), (std::vector<std::string>{"a", "b"}));
  Leave(a_, false);
  EXPECT_EQ(Serials(), std::vector<std::string>{"b"});
}

// Progress may be merged away on its way to the window; the result's count is the last word.
TEST_F(Rows, TheResultShowsTheBytesTheDeviceAcknowledged) {
  Find(a_);
  board_.Progress(a_, 1024, 49152);
  DeviceOutcome failed = Outcome(a_, OutcomeKind::SendFailed);
  failed.download.bytes_acknowledged = 14336;
  failed.download.bytes_to_send = 49152;
  board_.Result(failed);
  EXPECT_EQ(board_.rows()[0].bytes, 14336);
  EXPECT_EQ(board_.rows()[0].total, 49152);
  board_.Progress(a_, 2048, 49152);
  EXPECT_EQ(board_.rows()[0].bytes, 14336) << "a late progress after the result";
}

TEST_F(Rows, AFailureDuringTheJobStaysUntilItsPortIsTaken) {
  Find(a_);
  Find(b_);
  Leave(a_, true);
  EXPECT_TRUE(board_.rows()[0].gone);
  board_.Result(Outcome(a_, OutcomeKind::SendFailed));
  EXPECT_EQ(board_.rows()[0].state, StationRow::State::Failed);
  EXPECT_EQ(board_.rows()[0].last_error, "a report could not be sent to the device");
  Find(Board("d", "3"));
  EXPECT_EQ(Serials(), (std::vector<std::string>{"a", "b", "d"})) << "another port";
  Find(c_);
  EXPECT_EQ(Serials(), (std::vector<std::string>{"b", "d", "c"}));
}

TEST_F(Rows, TheOperatorClearsOnlyFinishedRowsOfDevicesGone) {
  Find(a_);
  Find(b_);
  Find(Board("d", "3"));
  Leave(a_, true);
  Leave(b_, true);
  board_.Result(Outcome(a_, OutcomeKind::StatusReadFailed));
  // b's result has not come yet: its row cannot go before it has one.
  EXPECT_EQ(board_.Clearable(), std::vector<std::size_t>{0});
  board_.Result(Outcome(b_, OutcomeKind::Stopped));
  EXPECT_EQ(board_.rows()[1].state, StationRow::State::Stopped);
  for (std::size_t row : board_.Clearable()) board_.Remove(row);
  EXPECT_EQ(Serials(), std::vector<std::string>{"d"});
}

TEST_F(Rows, AReturningDeviceGetsAFreshRow) {
  Find(a_);
  board_.Result(Outcome(a_, OutcomeKind::NeverReady));
  Leave(a_, true);
  Find(a_);
  ASSERT_EQ(board_.rows().size(), 1U);
  EXPECT_EQ(board_.rows()[0].state, StationRow::State::Running);
  EXPECT_FALSE(board_.rows()[0].gone);
}

TEST_F(Rows, ABusyDeviceIsShownBusyAndGoesWhenUnplugged) {
  Find(a_);
  board_.Busy(a_);
  EXPECT_EQ(board_.rows()[0].state, StationRow::State::Busy);
  Leave(a_, false);
  EXPECT_TRUE(board_.rows().empty());
}

// A board back before the re-arm time gets a row that says so, gone again when it is unplugged;
// a failed board's row keeps showing the failure.
TEST_F(Rows, ABoardBackTooSoonGetsARowThatSaysSo) {
  Find(a_);
  board_.Result(Outcome(a_, OutcomeKind::Passed));
  Leave(a_, false);
  ASSERT_TRUE(board_.rows().empty());
  ASSERT_TRUE(board_.Rearming(a_, 3000ms, StationBoard::Clock::now()));
  ASSERT_EQ(board_.rows().size(), 1U);
  EXPECT_EQ(board_.rows()[0].state, StationRow::State::Rearming);
  EXPECT_EQ(StageText(board_.rows()[0]), "flashed; unplug for 3 s to flash again");
  Leave(a_, false);
  EXPECT_TRUE(board_.rows().empty());
  Find(b_);
  board_.Result(Outcome(b_, OutcomeKind::SendFailed));
  EXPECT_FALSE(board_.Rearming(b_, 3000ms, StationBoard::Clock::now()));
  EXPECT_EQ(board_.rows()[0].state, StationRow::State::Failed);
}

TEST_F(Rows, EventsOfDevicesWithoutARowChangeNothing) {
  Find(a_);
  EXPECT_FALSE(board_.Progress(b_, 1, 2));
  EXPECT_FALSE(board_.Result(Outcome(b_, OutcomeKind::Passed)));
  EXPECT_FALSE(board_.Leaving(b_, false));
  EXPECT_EQ(board_.rows()[0].state, StationRow::State::Running);
}

struct YieldCase {
  std::string name;
  Tally tally;
  std::optional<double> yield;
  double seconds;
  double per_hour;
};

class Counters : public ::testing::TestWithParam<YieldCase> {};

TEST_P(Counters, YieldLeavesStoppedJobsOut) {
  const auto& c = GetParam();
  EXPECT_EQ(YieldOf(c.tally), c.yield);
  EXPECT_DOUBLE_EQ(JobsPerHour(c.tally, std::chrono::duration<double>(c.seconds)), c.per_hour);
}

INSTANTIATE_TEST_SUITE_P(
    Station, Counters,
    ::testing::Values(YieldCase{"NothingYet", {}, std::nullopt, 60, 0},
                      YieldCase{"OnlyStopped", {.stopped = 2}, std::nullopt, 3600, 2},
                      YieldCase{
                          "ThreeOfFour", {.passed = 3, .failed = 1, .stopped = 5}, 0.75, 1800, 18},
                      YieldCase{"BeforeASecondNoRate", {.passed = 1}, 1.0, 0.5, 0},
                      YieldCase{"RunningIsNotEnded", {.passed = 1, .running = 3}, 1.0, 60, 60}),
    testing::ParamName{});

// A board unplugged and plugged in again between two looks is seen only by its new system
// path; the book takes that as a departure and an arrival after no absence.
struct ReplugCase {
  std::string name;
  Clock::duration rearm;
  bool running;          // its job still runs when the book sees the new path
  bool flashed_again;    // answered to flash
  std::size_t too_soon;  // told as back too soon
  std::size_t departures;
};

class StationBookReplug : public ::testing::TestWithParam<ReplugCase> {};

TEST_P(StationBookReplug, ANewSystemPathIsANewPlugIn) {
  const ReplugCase& c = GetParam();
  StationBook book(c.rearm);
  const auto a = Board("a", "1");
  auto again = a;
  again.syspath += "-again";
  const Clock::time_point t0{};
  for (const auto& device : book.Update({a}, t0)) book.Started(device);
  if (!c.running) book.Finished(a);
  std::vector<StationBook::Departure> gone;
  std::vector<InventoryDevice> too_soon;
  const auto to_flash = book.Update({again}, t0 + 10ms, &gone, &too_soon);
  EXPECT_EQ(to_flash.size(), c.flashed_again ? 1U : 0U);
  EXPECT_EQ(too_soon.size(), c.too_soon);
  EXPECT_EQ(gone.size(), c.departures);
  if (!gone.empty()) {
    EXPECT_FALSE(gone[0].mid_job);
  }
  // Seen again under the same path, it has neither left nor come back.
  gone.clear();
  book.Update({again}, t0 + 20ms, &gone, &too_soon);
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(too_soon.size(), c.too_soon);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationBookReplug,
    ::testing::Values(ReplugCase{"rearm_zero_flashes_again", 0s, false, true, 0, 1},
                      ReplugCase{"rearm_time_says_too_soon", 3s, false, false, 1, 1},
                      ReplugCase{"running_job_keeps_its_board", 0s, true, false, 0, 0}),
    testing::ParamName{});

class SilentLog final : public StatusLog {
 public:
  void Append(std::string_view) override {}
};

// Each device leaves once its job has let go of it, and is back after the delay.
TEST(SimulatedReplug, ADeviceLeavesAfterItsJobAndComesBack) {
  auto scenarios = ParseSimulatedLine("devices=1,replug=150", true, nullptr);
  ASSERT_TRUE(scenarios);
  SimulatedInventory inventory(*scenarios, 0x7A3E, 0x5C21, 0ms);
  auto present = inventory.List(0x7A3E, 0x5C21);
  ASSERT_EQ(present.size(), 1U);
  auto finder = inventory.FinderFor(present[0]);
  SilentLog log;
  auto connection = finder->Find(0x7A3E, 0x5C21, log);
  ASSERT_TRUE(connection);
  connection->Close();
  EXPECT_EQ(inventory.List(0x7A3E, 0x5C21).size(), 1U) << "still there just after its job";
  std::this_thread::sleep_for(kSimulatedTakeAway + 30ms);
  EXPECT_TRUE(inventory.List(0x7A3E, 0x5C21).empty());
  EXPECT_TRUE(inventory.WaitForArrival(5s)) << "its return is an arrival";
  EXPECT_EQ(inventory.List(0x7A3E, 0x5C21).size(), 1U);
}

class CountingReporter final : public ProductionReporter {
 public:
  void Found(const InventoryDevice& device) override { Add("found " + device.serial); }
  void Status(const InventoryDevice&, std::string_view, const std::vector<std::string>&) override {}
  void Progress(const InventoryDevice&, std::int64_t, std::int64_t) override {}
  void Result(const DeviceOutcome& outcome) override {
    Add(std::string(outcome.ResultName()) + " " + outcome.device.serial);
  }
  void Counts(const Tally&) override {}
  void Notice(std::string_view) override {}
  void Left(const InventoryDevice& device, bool mid_job) override {
    Add((mid_job ? "gone during job " : "left ") + device.serial);
  }
  void Rearming(const InventoryDevice& device, std::chrono::milliseconds) override {
    Add("back too soon " + device.serial);
  }
  void Summary(const std::vector<DeviceOutcome>&, int) override {}
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class StationRun : public ::testing::Test {
 protected:
  LineSetup MakeSetup() {
    const auto file = dir_.path() / "image.bin";
    std::ofstream(file, std::ios::binary) << std::string(5000, 'x');
    image_ = LoadedImage::Load(file, "kvm", nullptr);
    return LineSetup{.settings = {.vendor_id = 0x7A3E,
                                  .product_id = 0x5C21,
                                  .radio_index = kRadioKvmSystemCode,
                                  .image = image_->source(),
                                  .trace_reports = false},
                     .image = image_->facts(),
                     .accept = {},
                     .verify = {},
                     .make_trace = {},
                     .image_changed_on_disk = {}};
  }
  // Runs a station until `count` jobs have ended, or until it has taken devices for `taking`.
  std::vector<std::string> Run(const std::string& line, StationSettings settings,
                               std::chrono::milliseconds taking = 0ms) {
    auto scenarios = ParseSimulatedLine(line, true, nullptr);
    EXPECT_TRUE(scenarios);
    SimulatedInventory inventory(*scenarios, 0x7A3E, 0x5C21, 0ms);
    ProductionLine production(inventory, reporter_, MakeSetup());
    std::jthread stop;
    if (taking > 0ms) {
      stop = std::jthread([&production, taking] {
        std::this_thread::sleep_for(taking);
        production.StopTaking();
      });
    }
    production.RunStation(settings);
    return reporter_.events();
  }

  ScratchDir dir_;
  std::optional<LoadedImage> image_;
  CountingReporter reporter_;
};

TEST_F(StationRun, AReplugAfterTheRearmTimeIsFlashedAgain) {
  const auto events = Run("devices=1,replug=200", {.rearm = 100ms, .count = 2});
  EXPECT_EQ(events, (std::vector<std::string>{"found SIM0001", "pass SIM0001", "left SIM0001",
                                              "found SIM0001", "pass SIM0001"}));
}

TEST_F(StationRun, ABoardBackBeforeTheRearmTimeIsToldAndNotFlashed) {
  const auto events = Run("devices=1,replug=200", {.rearm = 5s, .count = 0}, 1500ms);
  ASSERT_GE(events.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"found SIM0001", "pass SIM0001", "left SIM0001",
                                      "back too soon SIM0001"}));
  EXPECT_EQ(std::count(events.begin(), events.end(), "found SIM0001"), 1);
}

// Boards back at once after being taken away: with no re-arm time each plug-in is flashed,
// however short the absence was.
TEST_F(StationRun, BoardsBackAtOnceAreEachFlashed) {
  const auto events = Run("devices=2,replug=0", {.rearm = 0ms, .count = 10});
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.starts_with("pass "); }),
            10);
}

// It comes back 600 ms later, long before the re-arm time: it is not flashed again.
TEST_F(StationRun, ADeviceRemovedDuringItsJobIsToldSo) {
  auto events = Run("devices=1,replug=600,remove-at=2", {.rearm = 5s, .count = 0}, 1500ms);
  // The station may notice the departure before the job has told its failure, or after.
  ASSERT_FALSE(events.empty());
  std::sort(events.begin() + 1, events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"found SIM0001", "back too soon SIM0001",
                                              "fail SIM0001", "gone during job SIM0001"}));
}

}  // namespace
}  // namespace brindle::line
