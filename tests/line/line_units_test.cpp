// The production line's parts: station bookkeeping against a fake clock, the simulated
// line's grammar, the loaded image and its digest, the traceability log, and whole lines run
// against virtual devices.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "line/device_run.h"
#include "line/loaded_image.h"
#include "line/production_line.h"
#include "line/station_book.h"
#include "simulator/content_digest.h"
#include "simulator/simulated_line.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::line {
namespace {

using namespace std::chrono_literals;
using Clock = StationBook::Clock;

// Builds an inventory entry whose node name joins serial and port: Board("a", "9") gives
// "/dev/hidraw-a9". The sysfs path is the same for boards that don't pass their own, so the cases
// below make the book tell boards apart by serial and port, and a re-plug shows only as an absence
// from the list.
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
  // Milliseconds after the fake clock's start. Steps are fed to the book in the order written, so
  // the times must rise within a case.
  int at;
  std::string present;
  // These jobs end before the book looks at `present` in the same step, so {100, "", "a", ""}
  // means that a's job is over by the time a is seen to be gone.
  std::string finish;
  // Compared as one string, so the order of the answers counts too; empty means that the book must
  // offer nothing.
  std::string flash;
};

struct BookCase {
  std::string name;
  // How long a board must be away before its return is flashed again; 0 makes any absence seen by
  // the book long enough.
  int rearm_ms;
  std::vector<Step> steps;
};

// Maps a letter of the case tables to a board. The loop in the test below maps boards back to
// letters, so a new special letter has to be added in both places.
InventoryDevice Letter(char letter) {
  // 'a'..'c' have serial and port; 'x' has neither and is known by its sysfs path alone;
  // 'A' is 'a' on another port: another device.
  if (letter == 'x') return Board("", "", "/sys/devices/virtual/x");
  if (letter == 'A') return Board("a", "9");
  return Board(std::string(1, letter), "1");
}

class StationBookTimeline : public ::testing::TestWithParam<BookCase> {};

// Plays the steps against one book, passing the time in, so that seconds of station life need no
// real waiting. In each step jobs finish first, then the book gets the list of boards present, and
// what it answers is turned back into letters.
TEST_P(StationBookTimeline, FlashesOncePerPlugIn) {
  const auto& c = GetParam();
  StationBook book(std::chrono::milliseconds(c.rearm_ms));
  const Clock::time_point start{};
  for (const Step& step : c.steps) {
    for (char letter : step.finish) book.Finished(Letter(letter));
    std::vector<InventoryDevice> present;
    for (char letter : step.present) present.push_back(Letter(letter));
    std::string flashed;
    for (const auto& device : book.Update(present, start + std::chrono::milliseconds(step.at))) {
      // The reverse of Letter: no serial is 'x', port 9 is 'A', and otherwise the serial's one
      // character is the letter. The empty serial is tested first because serial[0] would hold no
      // letter there.
      flashed += device.serial.empty() ? 'x' : (device.port == "9" ? 'A' : device.serial[0]);
      // The book goes on offering a board until it is told that its job started. Without this call
      // the second step of "PresentAtStartAreFlashed" would answer "ab" again instead of nothing.
      book.Started(device);
    }
    EXPECT_EQ(flashed, step.flash) << "at " << step.at << " ms";
  }
}

// The re-arm limit is inclusive and counts from the look that first missed the board. In
// "AbsenceCountsFromWhenItWentAway" a is missed at 2000 and back at 4999, 2999 ms later, so it is
// not flashed; missed again at 6000 and back at 9000, exactly 3000 ms later, it is. A board that
// returns while its old job still runs is not flashed, not even in the step where that job ends.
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

// Update only proposes and Started commits: the same board is answered at 0 and at 100 ms, and
// drops out once it is started. A caller that can't start a board yet may therefore leave it and
// will be offered it again at the next look.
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

// Parses each text twice: as a whole line, where counts and device prefixes are allowed, and as
// the text for a single device. It then looks up the named fields in the resulting scenarios.
TEST_P(SimulatedLineText, ParsesDevicesAndTheirFaults) {
  const auto& c = GetParam();
  std::string error;
  const auto scenarios = ParseSimulatedLine(c.text, true, &error);
  // One device's run takes neither a count nor items of its own.
  const bool several = c.text.find("devices=") != std::string::npos ||
                       c.text.find("replug=") != std::string::npos ||
                       c.text.find(":") < c.text.find("=");
  // A colon before the first '=' marks a device prefix; in "busy=2:4" it comes after, so it
  // belongs to the value. When both are missing, as in "ok", both searches give npos and the
  // comparison is false. So "latency=2" must parse in both modes, while "replug=250" is a line of
  // one device yet refused here.
  EXPECT_EQ(ParseSimulatedLine(c.text, false, &error).has_value(), c.devices == 1 && !several)
      << c.text;
  if (c.devices < 0) {
    EXPECT_FALSE(scenarios);
    EXPECT_FALSE(error.empty());
    return;
  }
  ASSERT_TRUE(scenarios) << error;
  ASSERT_EQ(scenarios->size(), static_cast<std::size_t>(c.devices));
  for (const auto& check : c.checks) {
    // The device number is a single digit counted from 1, so checks can name devices 1 to 9.
    // "3:remove-at=none" reads scenario index 2, and substr(2) leaves "remove-at=none".
    const auto& s = (*scenarios)[static_cast<std::size_t>(check[0] - '1')];
    const std::string field = check.substr(2);
    if (field == "latency=2") {
      EXPECT_EQ(s.latency, 2ms) << check;
    } else if (field == "latency=0") {
      EXPECT_EQ(s.latency, 0ms) << check;
    } else if (field == "remove-at=3") {
      EXPECT_EQ(s.remove_at_block, 3) << check;
    } else if (field == "remove-at=none") {
      // -1 stands for no removal, since block numbers are not negative.
      EXPECT_EQ(s.remove_at_block, -1) << check;
    } else if (field == "busy=1") {
      EXPECT_EQ(s.busy_attempts, 1) << check;
    } else if (field == "busy=3") {
      EXPECT_EQ(s.busy_attempts, 3) << check;
    } else if (field == "replug=250") {
      EXPECT_EQ(s.replug, 250ms) << check;
    } else if (field == "replug=0") {
      EXPECT_EQ(s.replug, 0ms) << check;
    } else if (field == "replug=none") {
      // Negative means that the device is not plugged in again. Zero can't say that, because
      // "replug=0" is a real request to come back without delay.
      EXPECT_LT(s.replug, 0ms) << check;
    } else {
      // A check text unknown to the chain above ends here and fails, so a misspelled field in the
      // table can't pass unnoticed.
      ASSERT_EQ(field, "busy=2:4");
      EXPECT_EQ(s.busy_attempts, 2) << check;
      EXPECT_EQ(s.busy_state, 4) << check;
    }
  }
}

// An item may appear once for the whole line and once more for a device, where the device's own
// value wins: "busy=1,2:busy=3" gives 1, 3, 1 for three devices. The same item twice in one scope
// is refused, as is a device number of 0 or past the count. Replug times are in milliseconds, so
// 3600001 is one past an hour.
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
        LineCase{"DeviceItemOverridesTheLineWide",
                 "devices=3,busy=1,2:busy=3",
                 3,
                 {"1:busy=1", "2:busy=3", "3:busy=1"}},
        LineCase{"SameItemTwice", "devices=2,busy=1,busy=3", -1, {}},
        LineCase{"SameItemTwiceForOneDevice", "devices=2,2:busy=1,2:busy=3", -1, {}},
        LineCase{"ZeroDevices", "devices=0", -1, {}},
        LineCase{"TooManyDevices", "devices=65", -1, {}},
        LineCase{"DeviceCountNotANumber", "devices=two", -1, {}},
        LineCase{"DevicePastTheCount", "devices=2,3:remove-at=1", -1, {}},
        LineCase{"DeviceZero", "devices=2,0:remove-at=1", -1, {}},
        LineCase{"BadItemForOneDevice", "devices=2,2:explode", -1, {}},
        LineCase{"EmptyDeviceItem", "devices=2,2:", -1, {}},
        LineCase{"ReplugGoesToEveryDevice",
                 "devices=2,replug=250,latency=2",
                 2,
                 {"1:replug=250", "2:replug=250", "2:latency=2"}},
        LineCase{"ReplugForOneDevice", "devices=2,2:replug=0", 2, {"1:replug=none", "2:replug=0"}},
        LineCase{"ReplugAloneIsALineOfOne", "replug=250", 1, {"1:replug=250"}},
        LineCase{"ReplugNegative", "devices=2,replug=-1", -1, {}},
        LineCase{"ReplugPastAnHour", "devices=2,replug=3600001", -1, {}},
        LineCase{"ReplugTwice", "devices=2,replug=1,replug=2", -1, {}},
        LineCase{"DevicesTwice", "devices=2,devices=3", -1, {}}),
    testing::ParamName{});

// With 60 ms between devices, the first listing must show just one. The 200 ms wait is longer than
// that gap, so the loop ends by timeout only when no further device is due. Listing under another
// vendor id gives nothing.
TEST(SimulatedInventory, DevicesAppearApartAndGetTheirOwnSerials) {
  SimulatedInventory inventory({Scenario{}, Scenario{}, Scenario{}}, 0x7A3E, 0x5C21, 60ms);
  EXPECT_EQ(inventory.List(0x7A3E, 0x5C21).size(), 1U);
  EXPECT_TRUE(inventory.List(0x1234, 0x5C21).empty());
  // Each wait ends at the next arrival since the last listing.
  auto all = inventory.List(0x7A3E, 0x5C21);
  while (inventory.WaitForArrival(200ms)) all = inventory.List(0x7A3E, 0x5C21);
  ASSERT_EQ(all.size(), 3U);
  // A set drops duplicates, so its size equals the device count only if no two devices share an
  // identity.
  std::set<std::string> identities;
  for (const auto& device : all) identities.insert(IdentityOf(device));
  EXPECT_EQ(identities.size(), 3U);
  EXPECT_EQ(all[0].serial, "SIM0001");
  EXPECT_EQ(all[2].serial, "SIM0003");
}

// Takes the place of a reporter where a test looks only at the returned outcome.
class QuietReporter final : public ProductionReporter {
 public:
  void Found(const InventoryDevice&) override {}
  void Status(const InventoryDevice&, std::string_view, const std::vector<std::string>&) override {}
  void Progress(const InventoryDevice&, std::int64_t, std::int64_t) override {}
  void Result(const DeviceOutcome&) override {}
  void Counts(const Tally&) override {}
  void Notice(std::string_view) override {}
  void Summary(const std::vector<DeviceOutcome>&, int) override {}
};

// Runs one download directly through DeviceRun, without a ProductionLine, then asks the inventory
// what the device received. CheckReceived answers with an empty string for a match and with a text
// for a difference, so each wrong size, digest or device must give a text.
TEST(SimulatedInventory, CheckTellsAnImageThatDiffers) {
  SimulatedInventory inventory({Scenario{}, Scenario{}}, 0x7A3E, 0x5C21, 0ms);
  const auto devices = inventory.List(0x7A3E, 0x5C21);
  ASSERT_EQ(devices.size(), 2U);
  // A size and digest of 0 must not match a device that was never opened, or a job that sent
  // nothing could be taken for a good one.
  EXPECT_FALSE(inventory.CheckReceived(devices[0], 0, 0).empty()) << "never opened";

  const std::filesystem::path image = BRINDLEIAP_SAMPLES "/firmware.bin";
  QuietReporter reporter;
  DeviceRun run(devices[0], inventory.FinderFor(devices[0]), reporter,
                RunSettings{.vendor_id = 0x7A3E,
                            .product_id = 0x5C21,
                            .radio_index = kRadioKvmSystemCode,
                            .image = image,
                            .trace_reports = false},
                nullptr);
  const auto outcome = run.Run();
  // Run returns an optional; this check has to come before the outcome is read, and ASSERT leaves
  // the test if it is empty.
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->passed()) << outcome->LastError();
  EXPECT_EQ(outcome->download.bytes_acknowledged, 5000U);
  EXPECT_EQ(outcome->download.chip_revision, 1U);

  std::ifstream in(image, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function named bytes instead of reading the file.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const std::uint64_t digest = ContentDigest::Of(bytes);
  EXPECT_EQ(inventory.CheckReceived(devices[0], bytes.size(), digest), "");
  // Each line spoils one thing and keeps the rest: one bit of the digest, then one byte of the
  // size, then the device.
  EXPECT_NE(inventory.CheckReceived(devices[0], bytes.size(), digest ^ 1), "");
  EXPECT_NE(inventory.CheckReceived(devices[0], bytes.size() - 1, digest), "");
  EXPECT_NE(inventory.CheckReceived(devices[1], bytes.size(), digest), "")
      << "the other device received nothing";
}

class TempDir : public ::testing::Test {
 protected:
  ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it: members are initialised in the
  // order of their declaration.
  const std::filesystem::path dir_ = scratch_.path();
};

using Sha256 = TempDir;

// Checks the digest against the known SHA-256 values for "abc" and for no bytes at all. An empty
// file is thus a valid image to load, while a missing path and a directory are refused.
TEST_F(Sha256, LoadedImageCarriesTheDigestOfItsBytes) {
  const auto file = dir_ / "abc";
  // The unnamed stream is destroyed at the end of the statement, which writes and closes the file
  // before Load reads it.
  std::ofstream(file) << "abc";
  std::string error;
  const auto abc = LoadedImage::Load(file, "kvm", &error);
  ASSERT_TRUE(abc) << error;
  EXPECT_EQ(abc->facts().sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc->facts().size, 3U);
  std::ofstream(dir_ / "empty").close();
  const auto empty = LoadedImage::Load(dir_ / "empty", "kvm", &error);
  ASSERT_TRUE(empty) << error;
  EXPECT_EQ(empty->facts().sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(LoadedImage::Load(dir_ / "missing", "kvm", &error));
  EXPECT_FALSE(LoadedImage::Load(dir_, "kvm", &error));
  // `error` is shared by all the loads above; what it holds here comes from the last one, the
  // directory.
  EXPECT_EQ(error, "not a regular file");
}

TEST_F(Sha256, LoadedImageTellsAFileChangedOnDisk) {
  const auto file = dir_ / "image.bin";
  std::ofstream(file) << "first";
  std::string error;
  const auto image = LoadedImage::Load(file, "kvm", &error);
  ASSERT_TRUE(image) << error;
  EXPECT_FALSE(image->ChangedOnDisk());
  // Replaced by a new file: the loaded bytes stay what they were.
  std::filesystem::remove(file);
  // The new text has 7 bytes against the 5 of "first", so the two files differ in size as well as
  // in content.
  std::ofstream(file) << "second!";
  EXPECT_TRUE(image->ChangedOnDisk());
  // Still 5, the length of "first": noticing the change must not reload the image.
  EXPECT_EQ(image->bytes()->size(), 5U);
}

struct PrefixCase {
  std::string name;
  std::string prefix;
  bool matches;
};

class DigestPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(DigestPrefix, MatchesTheStartInEitherCase) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(DigestMatches(digest, GetParam().prefix), GetParam().matches);
}

// The digest has 64 digits. A prefix of all 64 still matches, but one more digit does not, even
// though the first 64 agree. "OneDigitOff" differs only in its twelfth digit, so all the digits
// given have to be compared.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, DigestPrefix,
    ::testing::Values(
        PrefixCase{"Twelve", "ba7816bf8f01", true}, PrefixCase{"UpperCase", "BA7816BF8F01", true},
        PrefixCase{"Whole", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                   true},
        PrefixCase{"OneDigitOff", "ba7816bf8f02", false},
        PrefixCase{"Longer", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad0",
                   false}),
    testing::ParamName{});

// Records what a line tells, from any thread.
class RecordingReporter final : public ProductionReporter {
 public:
  void Found(const InventoryDevice&) override {}
  void Status(const InventoryDevice&, std::string_view, const std::vector<std::string>&) override {}
  void Progress(const InventoryDevice&, std::int64_t, std::int64_t) override {}
  void Result(const DeviceOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    results_.push_back(outcome);
  }
  // Keeps only the latest tally, so after a run it shows the final counts.
  void Counts(const Tally& tally) override {
    std::lock_guard lock(mutex_);
    last_counts_ = tally;
  }
  void Notice(std::string_view text) override {
    std::lock_guard lock(mutex_);
    // Stores a string of its own, because the view need not outlive the call.
    notices_.emplace_back(text);
  }
  void Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) override {
    std::lock_guard lock(mutex_);
    summary_ = outcomes;
    records_lost_ = records_lost;
  }
  // Returns a copy made under the lock, so a test can walk through it while other threads still
  // report. The other getters do the same.
  std::vector<DeviceOutcome> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  int records_lost() {
    std::lock_guard lock(mutex_);
    return records_lost_;
  }
  std::vector<DeviceOutcome> summary() {
    std::lock_guard lock(mutex_);
    return summary_;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  Tally last_counts() {
    std::lock_guard lock(mutex_);
    return last_counts_;
  }

 private:
  // Guards all the fields below; callbacks and getters both take it.
  std::mutex mutex_;
  std::vector<DeviceOutcome> results_;
  std::vector<DeviceOutcome> summary_;
  int records_lost_ = 0;
  std::vector<std::string> notices_;
  Tally last_counts_;
};

// Base for the tests of whole lines. A test makes an inventory, calls Setup for the image and
// settings, runs a ProductionLine on the test's own thread and then reads what reporter_ recorded.
class LineRun : public TempDir {
 protected:
  // Writes `bytes` to a real file and loads it into image_, which later calls replace. The
  // returned setup holds a callback that uses this fixture's image_, so a line built from it must
  // not outlive the fixture; tests keep the line as a local variable. Hooks left empty here are
  // filled in by the tests that need them.
  LineSetup Setup(const std::string& bytes) {
    const auto file = dir_ / "image.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    std::string error;
    image_ = LoadedImage::Load(file, "kvm", &error);
    EXPECT_TRUE(image_) << error;
    return LineSetup{.settings = {.vendor_id = 0x7A3E,
                                  .product_id = 0x5C21,
                                  .radio_index = kRadioKvmSystemCode,
                                  .image = image_->source(),
                                  .trace_reports = false},
                     .image = image_->facts(),
                     .accept = {},
                     .verify = {},
                     .make_trace = {},
                     .image_changed_on_disk = [this] { return image_->ChangedOnDisk(); }};
  }
  // A bad text fails the test but does not end it, since EXPECT goes on; the empty list then
  // avoids reading an optional without a value.
  static std::vector<Scenario> Devices(const std::string& text) {
    std::string error;
    auto scenarios = ParseSimulatedLine(text, true, &error);
    EXPECT_TRUE(scenarios) << error;
    return scenarios.value_or(std::vector<Scenario>{});
  }

  // Empty until Setup has run, so a test that reads the image has to call Setup first.
  std::optional<LoadedImage> image_;
  RecordingReporter reporter_;
};

// The stop comes before RunAll, so the line has to remember it: RunAll must return at once with
// Stopped and report no result for either device.
TEST_F(LineRun, AStopBeforeAnyJobEndsStoppedWithNothingTouched) {
  SimulatedInventory inventory(Devices("devices=2"), 0x7A3E, 0x5C21, 0ms);
  ProductionLine line(inventory, reporter_, Setup(std::string(5000, 'x')));
  line.StopRunning();
  EXPECT_EQ(line.RunAll(), LineResult::Stopped);
  EXPECT_TRUE(reporter_.results().empty());
}

// The first stop reaches every running job, also while --all waits for them to end.
TEST_F(LineRun, AStopDuringAllStopsEveryJob) {
  // The large image and the added latency are there to keep all three jobs busy when the stop
  // arrives 300 ms later.
  SimulatedInventory inventory(Devices("devices=3,latency=5"), 0x7A3E, 0x5C21, 0ms);
  ProductionLine line(inventory, reporter_, Setup(std::string(200 * 1024, 'x')));
  // RunAll blocks the test's thread until the jobs end, so the stop has to come from another one.
  std::thread stopper([&line] {
    std::this_thread::sleep_for(300ms);
    line.StopRunning();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(line.RunAll(), LineResult::Stopped);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the whole program.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the jobs ran to their end";
  const auto summary = reporter_.summary();
  ASSERT_EQ(summary.size(), 3U);
  for (const auto& outcome : summary) {
    EXPECT_EQ(outcome.ResultName(), "stopped");
    EXPECT_EQ(outcome.LastError(), "Download stopped by the operator");
  }
  // Stopped jobs count as neither passed nor failed, and `running` must be back at 0 once RunAll
  // has returned.
  EXPECT_EQ(reporter_.last_counts(), (Tally{.passed = 0, .failed = 0, .stopped = 3, .running = 0}));
}

// A stop that comes while the line is about to start a job (a signal 50 ms into a run of many
// devices) keeps that job from starting: after the first stop no job starts.
struct StopRaceCase {
  const char* name;
  // Chooses the entry point: RunStation when true, RunAll when false.
  bool station;
  bool stop_running;  // StopRunning, else StopTaking
};

// Takes the parameter through WithParamInterface because LineRun is already a gtest Test;
// TestWithParam would bring in a second Test base.
class StopWhileStarting : public LineRun, public ::testing::WithParamInterface<StopRaceCase> {};

TEST_P(StopWhileStarting, StartsNoJobAfterTheStop) {
  const auto& c = GetParam();
  SimulatedInventory inventory(Devices("devices=4,latency=3"), 0x7A3E, 0x5C21, 0ms);
  LineSetup setup = Setup(std::string(5000, 'x'));
  // The hook must be in the setup before the line can be built from it, so it reaches the line
  // through this pointer, captured by reference and set just before the run.
  ProductionLine* running = nullptr;
  int chosen = 0;
  // The second device chosen meets the stop between the line's choice and its job's start.
  setup.about_to_start = [&](const InventoryDevice&) {
    // Acts on the second choice only, so the first device's job has already been started when the
    // stop comes.
    if (++chosen != 2) return;
    if (c.stop_running) {
      running->StopRunning();
    } else {
      running->StopTaking();
    }
  };
  ProductionLine line(inventory, reporter_, std::move(setup));
  running = &line;
  const LineResult result =
      c.station ? line.RunStation({.rearm = 3000ms, .count = 0}) : line.RunAll();
  // StopTaking lets the job already started run to its end, so the station passes; StopRunning
  // ends that job too, so the line is stopped. Either way, of four devices only SIM0001 may have a
  // result.
  EXPECT_EQ(result, c.stop_running ? LineResult::Stopped : LineResult::Passed);
  const auto results = reporter_.results();
  ASSERT_EQ(results.size(), 1U) << "only the job started before the stop";
  EXPECT_EQ(results[0].device.serial, "SIM0001");
  EXPECT_EQ(results[0].ResultName(), c.stop_running && !c.station ? "stopped" : "pass");
}

INSTANTIATE_TEST_SUITE_P(Stops, StopWhileStarting,
                         ::testing::Values(StopRaceCase{"AllStopped", false, true},
                                           StopRaceCase{"StationTakesNoMore", true, false}),
                         testing::ParamName{});

// A board another program holds for a while: its first finds answer busy, then it is free.
class HeldForAWhile final : public DeviceInventory {
 public:
  // Keeps a reference to `inner`, which must therefore outlive this object.
  HeldForAWhile(DeviceInventory& inner, int busy_finds) : inner_(inner), left_(busy_finds) {}
  std::vector<InventoryDevice> List(std::uint32_t vendor_id, std::uint32_t product_id) override {
    return inner_.List(vendor_id, product_id);
  }
  // Each request uses up one busy answer, whichever device it is for. With 2 at the start, the
  // first two finders report busy and the third is the real one.
  std::unique_ptr<DeviceFinder> FinderFor(const InventoryDevice& device) override {
    if (left_ > 0) {
      --left_;
      return std::make_unique<HeldFinder>();
    }
    return inner_.FinderFor(device);
  }
  bool WaitForArrival(std::chrono::milliseconds timeout) override {
    return inner_.WaitForArrival(timeout);
  }
  bool WaitForChange(std::chrono::milliseconds timeout) override {
    return inner_.WaitForChange(timeout);
  }

 private:
  // Finds nothing but says that the board was busy, which is how a caller tells a held board from
  // one that is not there.
  class HeldFinder final : public DeviceFinder {
   public:
    std::shared_ptr<DeviceConnection> Find(std::uint32_t, std::uint32_t, StatusLog&) override {
      return nullptr;
    }
    bool LastFindWasBusy() const override { return true; }
  };
  DeviceInventory& inner_;
  int left_;  // the line's thread only
};

// A busy board is no job: a station counted to one job waits for it and flashes it once free,
// without a re-plug.
TEST_F(LineRun, AStationFlashesABusyBoardOnceItIsFree) {
  SimulatedInventory simulated(Devices("devices=1"), 0x7A3E, 0x5C21, 0ms);
  HeldForAWhile inventory(simulated, 2);
  ProductionLine line(inventory, reporter_, Setup(std::string(3000, 'x')));
  EXPECT_EQ(line.RunStation({.rearm = 3000ms, .count = 1}), LineResult::Passed);
  const auto summary = reporter_.summary();
  // The two busy finds must leave no outcome behind: the summary holds just the one real job.
  ASSERT_EQ(summary.size(), 1U);
  EXPECT_TRUE(summary[0].passed()) << summary[0].LastError();
}

// Gives each of two devices its own fault and expects both the kind and the operator's text. The
// summary must follow the device order, so index 0 is the device that never gets ready and index 1
// the one with chip revision 0.
TEST_F(LineRun, EveryFailureHasAReasonAndAKind) {
  SimulatedInventory inventory(Devices("devices=2,1:never-ready,2:chip-rev=0"), 0x7A3E, 0x5C21,
                               0ms);
  ProductionLine line(inventory, reporter_, Setup(std::string(3000, 'x')));
  EXPECT_EQ(line.RunAll(), LineResult::Failed);
  const auto summary = reporter_.summary();
  ASSERT_EQ(summary.size(), 2U);
  EXPECT_EQ(summary[0].download.kind, OutcomeKind::NeverReady);
  EXPECT_EQ(summary[0].LastError(), "the device never became ready");
  EXPECT_EQ(summary[1].download.kind, OutcomeKind::HandshakeRefused);
  EXPECT_EQ(summary[1].LastError(), "Chip Revision wrong!!");
  EXPECT_EQ(summary[1].download.chip_revision, 0U);
}

TEST_F(LineRun, TheFirstDeviceIsWaitedFor) {
  SimulatedInventory inventory(Devices("devices=1"), 0x7A3E, 0x5C21, 0ms);
  SimulatedInventory late({Scenario{}, Scenario{}}, 0x7A3E, 0x5C21, 300ms);
  // The second of `late` appears 300 ms in; the first is taken at once.
  ProductionLine line(late, reporter_, Setup(std::string(3000, 'x')));
  // The 2 s limit is for a first device to show up. One is there already, so the run ends after
  // its job, with one outcome and the later device left alone.
  EXPECT_EQ(line.RunFirst(2s), LineResult::Passed);
  EXPECT_EQ(reporter_.summary().size(), 1U);
}

TEST_F(LineRun, NoDeviceWithinTheWaitIsNoneFound) {
  // The simulated device has other ids than those Setup asks for, so it is present but never
  // matches, and the wait has to run out.
  SimulatedInventory inventory(Devices("devices=1"), 0x1111, 0x2222, 0ms);
  ProductionLine line(inventory, reporter_, Setup(std::string(3000, 'x')));
  EXPECT_EQ(line.RunFirst(200ms), LineResult::NoneFound);
}

// Every device receives the bytes loaded at the start, and the change is told once.
TEST_F(LineRun, AStationKeepsSendingTheImageItLoaded) {
  // Devices come 150 ms apart and the file is replaced after 80 ms, so the change falls between
  // the first arrival and the second.
  SimulatedInventory inventory(Devices("devices=3"), 0x7A3E, 0x5C21, 150ms);
  LineSetup setup = Setup(std::string(3000, 'a'));
  // The digest is computed when the lambda is made, after Setup has loaded the image and before
  // the file is replaced. Each device is thus checked against the 3000 bytes loaded at the start,
  // not against what is on disk when its job ends.
  setup.verify = [&inventory, digest = ContentDigest::Of(*image_->bytes())](const DeviceRun& run) {
    return inventory.CheckReceived(run.device(), 3000, digest);
  };
  ProductionLine line(inventory, reporter_, std::move(setup));
  std::thread replace([this] {
    std::this_thread::sleep_for(80ms);
    std::filesystem::remove(dir_ / "image.bin");
    std::ofstream(dir_ / "image.bin") << "";
  });
  EXPECT_EQ(line.RunStation(StationSettings{.rearm = 3000ms, .count = 3}), LineResult::Passed);
  // Joined before the ASSERT below, which may return early while the thread still uses dir_.
  replace.join();
  EXPECT_EQ(reporter_.summary().size(), 3U);
  const auto notices = reporter_.notices();
  // Exactly one notice, although two of the three devices arrive after the file was replaced.
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_NE(notices[0].find("has changed on disk"), std::string::npos) << notices[0];
}

}  // namespace
}  // namespace brindle::line
