// The production line over the real discovery and hidraw code: emulated boards with serial
// numbers on their own ports, each flashed by its own job at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "device/linux/hidraw_inventory.h"
#include "line/production_line.h"
#include "tests/device/linux/umockdev_fixture.h"
#include "tests/engine/job_fakes.h"

namespace brindle::line {
namespace {

using brindle::testing::EmulatedHidraw;

// Checks from two sides which emulated boards were flashed: the outcome reported for each serial
// number, and the bytes that each emulated board says it received. The fixture writes one
// pseudo-random image to a temporary file and keeps the same bytes in memory for the comparison.
// In each test the boards get their model and join the testbed before the inventory lists them.
// The reporter files its calls by serial number under a mutex, since boards are flashed at once,
// while the tests read its maps without the lock after the line has been destroyed. The last test
// needs no line and asks the inventory's finder directly.
class RecordingReporter final : public ProductionReporter {
 public:
  void Found(const InventoryDevice&) override {}
  void Status(const InventoryDevice& device, std::string_view,
              const std::vector<std::string>& lines) override {
    std::lock_guard lock(mutex_);
    // The first line for a serial number creates its entry and later ones are appended, so the
    // text can be shown whole when an expectation fails.
    for (const auto& line : lines) status[device.serial] += line + "\n";
  }
  void Progress(const InventoryDevice&, std::int64_t, std::int64_t) override {}
  void Result(const DeviceOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    // A second outcome for the same serial number would replace the first, so the size of this map
    // counts boards, not calls.
    results[outcome.device.serial] = outcome;
  }
  void Counts(const Tally&) override {}
  void Notice(std::string_view) override {}
  void Summary(const std::vector<DeviceOutcome>&, int) override {}

  std::map<std::string, std::string> status;
  std::map<std::string, DeviceOutcome> results;

 private:
  std::mutex mutex_;
};

class ProductionOverHidraw : public brindle::testing::UmockdevTest {
 protected:
  void SetUp() override {
    UmockdevTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be asked
    // for here before going on.
    if (HasFatalFailure()) return;
    // The process ID keeps test processes that run side by side from overwriting each other's
    // image.
    image_path_ = std::filesystem::temp_directory_path() /
                  ("brindleiap-production-" + std::to_string(getpid()) + ".bin");
    image_.resize(3000);
    // The fixed seed gives the same 3000 bytes in every run, so a mismatch can be reproduced.
    std::mt19937 random(11);
    for (auto& b : image_) b = static_cast<std::uint8_t>(random());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a job reads it.
    std::ofstream(image_path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(image_.data()),
               static_cast<std::streamsize>(image_.size()));
  }
  void TearDown() override {
    // Runs even when the set-up stopped early. The path is empty then, and removing a path that
    // does not exist is no error.
    std::filesystem::remove(image_path_);
    UmockdevTest::TearDown();
  }

  // A KVM image for every board of the default IDs that `accept` lets through.
  LineSetup KvmLine(std::function<bool(const InventoryDevice&)> accept = {}) const {
    return LineSetup{.settings = {.vendor_id = kDefaultVendorId,
                                  .product_id = kDefaultProductId,
                                  .radio_index = kRadioKvmSystemCode,
                                  .image = image_path_,
                                  .trace_reports = false},
                     .image = {},
                     .accept = std::move(accept),
                     .verify = {},
                     .make_trace = {},
                     .image_changed_on_disk = {}};
  }

  // Only the serial number and the port are set; the rest keeps the defaults of Identity,
  // including the IDs the inventory is asked for.
  static EmulatedHidraw::Identity Board(const std::string& serial, const std::string& port) {
    EmulatedHidraw::Identity identity;
    identity.uniq = serial;
    identity.port = port;
    return identity;
  }

  std::filesystem::path image_path_;
  std::vector<std::uint8_t> image_;
};

TEST_F(ProductionOverHidraw, EveryBoardGetsTheImageAndAFailingOneFailsAlone) {
  EmulatedHidraw first(Board("B0001", "1-1"));
  EmulatedHidraw second(Board("B0002", "1-2.4"));
  EmulatedHidraw failing(Board("B0003", "1-3"));
  EmulatedHidraw::Identity other_kind = Board("X0001", "1-4");
  // With another product ID this board must be missing from the listing, which leaves three of the
  // four.
  other_kind.product = 0x1111;
  EmulatedHidraw other(other_kind);
  first.SetModel(Scenario{});
  second.SetModel(Scenario{});
  Scenario error_at_block_two;
  error_at_block_two.error_after_block = 2;
  failing.SetModel(error_at_block_two);
  other.SetModel(Scenario{});
  testbed().Add(0, first);
  testbed().Add(1, second);
  testbed().Add(2, failing);
  testbed().Add(3, other);

  HidrawInventory inventory([](DiagnosticKind, std::string_view) {}, false);
  const auto listed = inventory.List(0x7A3E, 0x5C21);
  ASSERT_EQ(listed.size(), 3U);
  std::map<std::string, std::string> ports;
  // Collected into a map so that the comparison does not depend on the order of the listing.
  for (const auto& device : listed) {
    ports[device.serial] = device.port;
    EXPECT_FALSE(device.syspath.empty());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(device.node.rfind("/dev/hidraw", 0), 0U) << device.node;
  }
  EXPECT_EQ(ports, (std::map<std::string, std::string>{
                       {"B0001", "1-1"}, {"B0002", "1-2.4"}, {"B0003", "1-3"}}));

  RecordingReporter reporter;
  {
    ProductionLine line(inventory, reporter, KvmLine());
    // One failing board makes the whole run Failed, although the other two pass.
    EXPECT_EQ(line.RunAll(), LineResult::Failed);
  }
  // The size is asserted before the lookups below, because operator[] would quietly add a default
  // outcome for a missing board.
  ASSERT_EQ(reporter.results.size(), 3U);
  EXPECT_TRUE(reporter.results["B0001"].passed()) << reporter.status["B0001"];
  EXPECT_TRUE(reporter.results["B0002"].passed()) << reporter.status["B0002"];
  EXPECT_FALSE(reporter.results["B0003"].passed());
  EXPECT_EQ(reporter.results["B0003"].download.kind, OutcomeKind::BlockNotAcknowledged);
  EXPECT_EQ(reporter.results["B0003"].LastError(), "Download failed at GET_STATUS")
      << reporter.status["B0003"];
  EXPECT_EQ(reporter.results["B0001"].download.chip_revision, 1U);
  EXPECT_EQ(first.received_image(), image_);
  EXPECT_EQ(second.received_image(), image_);
  EXPECT_TRUE(first.completed());
  EXPECT_TRUE(second.completed());
  EXPECT_FALSE(failing.completed());
  EXPECT_TRUE(other.output_reports().empty()) << "a device of other IDs was touched";
}

TEST_F(ProductionOverHidraw, PortAndSerialPickOneBoard) {
  EmulatedHidraw first(Board("B0001", "1-1"));
  EmulatedHidraw second(Board("B0002", "1-2"));
  first.SetModel(Scenario{});
  second.SetModel(Scenario{});
  testbed().Add(0, first);
  testbed().Add(1, second);
  HidrawInventory inventory([](DiagnosticKind, std::string_view) {}, false);
  RecordingReporter reporter;
  {
    ProductionLine line(inventory, reporter, KvmLine([](const InventoryDevice& device) {
                          return device.port == "1-2";
                        }));
    // Both boards are already attached, so a duration of zero is enough for the run to pass.
    EXPECT_EQ(line.RunFirst(std::chrono::milliseconds(0)), LineResult::Passed);
  }
  // The board that the filter rejects gets no result at all, not even a failed one.
  ASSERT_EQ(reporter.results.size(), 1U);
  EXPECT_TRUE(reporter.results.contains("B0002"));
  EXPECT_EQ(second.received_image(), image_);
  EXPECT_TRUE(first.output_reports().empty());
}

// A board is opened as it was listed, although its serial number cannot be read again yet:
// sysfs is still being filled in a moment after the node appears. A board that took the
// node number over meanwhile is still not taken for it.
TEST_F(ProductionOverHidraw, ABoardIsOpenedAsItWasListed) {
  EmulatedHidraw::Identity identity = Board("", "1-1");
  identity.usb_serial = "B0001";  // read from the USB device, as usbhid's own is still empty
  EmulatedHidraw board(identity);
  board.SetModel(Scenario{});
  testbed().Add(0, board);
  HidrawInventory inventory([](DiagnosticKind, std::string_view) {}, false);
  const auto listed = inventory.List(0x7A3E, 0x5C21);
  ASSERT_EQ(listed.size(), 1U);
  ASSERT_EQ(listed[0].serial, "B0001");
  // Blanked after the first listing: the entry in `listed` still holds B0001, while a new listing
  // now reads an empty serial number.
  testbed().SetAttribute("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1", "serial", "");
  ASSERT_TRUE(inventory.List(0x7A3E, 0x5C21).at(0).serial.empty()) << "the serial is unreadable";

  testing::StringLog log;
  auto connection = inventory.FinderFor(listed[0])->Find(0x7A3E, 0x5C21, log);
  ASSERT_TRUE(connection) << log.text();
  // Closed first, so that the refusal below cannot come from this connection still holding the
  // board.
  connection->Close();

  // Node, port and serial number stay the same and only the sysfs path differs, so the refusal
  // shows that the path is compared.
  auto elsewhere = listed[0];
  elsewhere.syspath += "-another-plug-in";
  EXPECT_FALSE(inventory.FinderFor(elsewhere)->Find(0x7A3E, 0x5C21, log));
}

}  // namespace
}  // namespace brindle::line
