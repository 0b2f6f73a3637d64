// The Windows device link against the HID devices Wine itself provides (VID 845E: PID 0001, a
// mouse, and 0002, a keyboard; neither takes output reports). Runs under Wine, or on Windows
// where such devices exist.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/system_devices.h"
#include "device/win32/hid_change_watch.h"
#include "device/win32/hid_inventory.h"
#include "device/win32/hid_system.h"
#include "engine/device_connection.h"

namespace brindle {
namespace {

constexpr std::uint16_t kWineVendor = 0x845E;
constexpr std::uint16_t kWineMouse = 0x0001;
constexpr std::uint16_t kWineKeyboard = 0x0002;
// The tests that expect to find nothing search for this pair, so they need a system with no such
// device attached.
constexpr std::uint16_t kBrindleVendor = 0x7A3E;
constexpr std::uint16_t kBrindleProduct = 0x5C21;

// Joins the pieces in the order they come, so a test can compare the whole text. It has no lock,
// unlike Diagnostics: append and read on one thread.
class CollectingLog final : public StatusLog {
 public:
  void Append(std::string_view text) override { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// What a finder and its connections say, from any thread.
class Diagnostics {
 public:
  // The sink keeps a pointer to this object, so a Diagnostics must outlive the finders and
  // connections that hold its sink; the tests declare it before them for that. The text is copied,
  // since the view need not stay valid after the call.
  DiagnosticSink Sink() {
    return [this](DiagnosticKind kind, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(kind, std::string(text));
    };
  }
  // Kind and text must match in the same line; a piece found under another kind does not count.
  bool Has(DiagnosticKind kind, const std::string& piece) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.first == kind && line.second.find(piece) != std::string::npos;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<DiagnosticKind, std::string>> lines_;
};

// The Wine device with this product ID; the test fails without it.
HidInterfaceEntry WineDevice(std::uint16_t product) {
  HidListError error = HidListError::None;
  for (auto& entry : ListHidInterfaces(&error)) {
    if (entry.ids && entry.ids->vendor == kWineVendor && entry.ids->product == product)
      return entry;
  }
  // ADD_FAILURE records the failure and lets the function run on, so the caller continues with a
  // default entry.
  ADD_FAILURE() << "no HID interface 845E:" << product;
  return {};
}

// In a new Wine prefix the HID bus starts beside the first program: its devices appear a
// moment after the program does. Every test waits for them once, up to 30 s.
class WineDevicesPresent : public ::testing::Environment {
 public:
  // Asks every 100 ms until both devices are listed. Running out of time is not reported here: the
  // tests that need a device then fail when they look for it.
  void SetUp() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      HidListError error = HidListError::None;
      const auto entries = ListHidInterfaces(&error);
      const auto present = [&](std::uint16_t product) {
        return std::any_of(entries.begin(), entries.end(), [&](const HidInterfaceEntry& e) {
          return e.ids && e.ids->vendor == kWineVendor && e.ids->product == product;
        });
      };
      if (present(kWineMouse) && present(kWineKeyboard)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

// Environments must be registered before the tests run, which this initializer does while the
// program starts. GoogleTest takes ownership and deletes the object, so nothing here does; the
// pointer only gives the call a place at namespace scope.
const auto* const kWineDevicesPresent = ::testing::AddGlobalTestEnvironment(new WineDevicesPresent);

struct WineDeviceCase {
  std::string name;
  std::uint16_t product;
  std::string instance_prefix;
};

class WineDeviceTest : public ::testing::TestWithParam<WineDeviceCase> {};

TEST_P(WineDeviceTest, IsListedWithItsIdsFromThePath) {
  const HidInterfaceEntry entry = WineDevice(GetParam().product);
  EXPECT_TRUE(entry.path.starts_with("\\\\?\\hid#")) << entry.path;
  EXPECT_TRUE(entry.instance_id.starts_with(GetParam().instance_prefix)) << entry.instance_id;
}

TEST_P(WineDeviceTest, AttributesAndCapabilitiesAgreeWithThePath) {
  const HidInterfaceEntry entry = WineDevice(GetParam().product);
  OwnedHandle query(OpenHidInterface(entry.path, true));
  ASSERT_TRUE(query) << WindowsErrorText(GetLastError());
  const HidFacts facts = ReadHidFacts(query.get());
  EXPECT_EQ(facts.vendor, kWineVendor);
  EXPECT_EQ(facts.product, GetParam().product);
  EXPECT_FALSE(facts.product_name.empty());
  const auto lengths = ReadReportLengths(query.get());
  ASSERT_TRUE(lengths.has_value());
  // Windows counts the report ID byte in a report's length, so more than 1 means at least one byte
  // of data.
  EXPECT_GT(lengths->input, 1u);
  EXPECT_EQ(lengths->output, 0u) << "Wine's own devices declare no output report";
}

// The place goes into the window's history records: as the listing tells it.
TEST_P(WineDeviceTest, FinderHoldsItWithTheDeclaredInputLengthAndItsPlace) {
  const HidInterfaceEntry entry = WineDevice(GetParam().product);
  Diagnostics diagnostics;
  const auto finder = MakeSystemFinder(
      {.only_device = {}, .diagnostics = diagnostics.Sink(), .serial = {}, .port = {}});
  CollectingLog log;
  const auto connection = finder->Find(kWineVendor, GetParam().product, log);
  ASSERT_NE(connection, nullptr) << log.text();
  // Both sides are folded, so spellings of one path that FoldedPath makes equal do not fail the
  // test.
  EXPECT_EQ(FoldedPath(connection->Description()), FoldedPath(entry.path));
  // A second handle, opened while the connection holds the device, supplies the expected length
  // and serial number; the port comes from the listing entry. The connection must agree with these
  // direct readings.
  OwnedHandle query(OpenHidInterface(entry.path, true));
  ASSERT_TRUE(query);
  EXPECT_EQ(connection->InputReportLength(), ReadReportLengths(query.get())->input);
  EXPECT_EQ(connection->Place().serial, ReadHidFacts(query.get()).serial);
  EXPECT_EQ(connection->Place().port, PortOfDevice(entry.devinst));
  connection->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Wine, WineDeviceTest,
    ::testing::Values(WineDeviceCase{"Mouse", kWineMouse, "HID\\VID_845E&PID_0001"},
                      WineDeviceCase{"Keyboard", kWineKeyboard, "HID\\VID_845E&PID_0002"}),
    [](const auto& row) { return row.param.name; });

TEST(HidFinderTest, FindsNothingForIdsNobodyHas) {
  Diagnostics diagnostics;
  const auto finder = MakeSystemFinder(
      {.only_device = {}, .diagnostics = diagnostics.Sink(), .serial = {}, .port = {}});
  CollectingLog log;
  EXPECT_EQ(finder->Find(kBrindleVendor, kBrindleProduct, log), nullptr);
  // The whole log is compared, so an unsuccessful search must say this one line and nothing more;
  // an absent device must not be taken for a busy one.
  EXPECT_EQ(log.text(), "Enum device over\r\n");
  EXPECT_FALSE(finder->LastFindWasBusy());
}

// Formed like a real interface path and carrying the Brindle IDs, so what is refused is the
// missing device and not the spelling.
const std::string kAbsentPath =
    "\\\\?\\hid#vid_7a3e&pid_5c21#9&9&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Each row fills exactly one of only_device, serial and port and leaves the others empty. The
// expected text is a piece of the log, not all of it.
struct SelectionCase {
  std::string name;
  std::string only_device;  // "$MOUSE": the Wine mouse's path
  std::string serial;
  std::string port;
  std::string said;
};

class HidFinderSelectionTest : public ::testing::TestWithParam<SelectionCase> {};

// A selection that finds nothing says why, naming what was asked for.
TEST_P(HidFinderSelectionTest, ExplainsWhatItNames) {
  std::string only_device = GetParam().only_device;
  // GoogleTest builds the table before any environment is set up, when the Wine devices may not
  // exist yet. The row therefore holds a marker, and the path is looked up here, after the wait.
  if (only_device == "$MOUSE") only_device = WineDevice(kWineMouse).path;
  Diagnostics diagnostics;
  const SystemFinderOptions options{.only_device = only_device,
                                    .diagnostics = diagnostics.Sink(),
                                    .serial = GetParam().serial,
                                    .port = GetParam().port};
  CollectingLog log;
  EXPECT_EQ(MakeSystemFinder(options)->Find(kBrindleVendor, kBrindleProduct, log), nullptr);
  EXPECT_NE(log.text().find(GetParam().said), std::string::npos) << log.text();
}

// The search is for the Brindle IDs. PathOfAnotherDevice names an interface that exists, so the
// answer has to tell what it is, while the other rows name something absent.
INSTANTIATE_TEST_SUITE_P(
    Selections, HidFinderSelectionTest,
    ::testing::Values(SelectionCase{"PathOfAnotherDevice", "$MOUSE", "", "", "is 845E:0001"},
                      SelectionCase{"MissingPath", kAbsentPath, "", "", "is not a HID interface"},
                      SelectionCase{"SerialNobodyHas", "", "NO-SUCH-SERIAL", "",
                                    "no HID interface has serial number NO-SUCH-SERIAL"},
                      SelectionCase{"PortNobodyHas", "", "", "Port_#0009.Hub_#0009",
                                    "no HID interface has USB port Port_#0009.Hub_#0009"}),
    [](const auto& row) { return row.param.name; });

// Wine's devices declare no output report: the class driver refuses one with error 87, and the
// connection says so without taking the device for gone.
TEST(HidConnectionTest, RefusedOutputReportIsAFailureWithItsCause) {
  Diagnostics diagnostics;
  CollectingLog log;
  // The finder is a temporary that is gone after this statement, so the connection must work
  // without it.
  const auto connection =
      MakeSystemFinder(
          {.only_device = {}, .diagnostics = diagnostics.Sink(), .serial = {}, .port = {}})
          ->Find(kWineVendor, kWineMouse, log);
  ASSERT_NE(connection, nullptr) << log.text();
  bool removed = false;
  connection->SetRemovalHandler([&removed] { removed = true; });
  const std::vector<std::uint8_t> report(64, 0);
  EXPECT_FALSE(connection->SendOutputReport(report));
  // The message must name the call, the device path and the system's text for the error, so that a
  // refused report can be told from a removed device.
  EXPECT_TRUE(diagnostics.Has(DiagnosticKind::Detail,
                              "HidD_SetOutputReport on " + connection->Description() + ": " +
                                  WindowsErrorText(ERROR_INVALID_PARAMETER)));
  // Checked before Close, so that closing cannot influence the answer.
  EXPECT_FALSE(removed);
  connection->Close();
  std::vector<std::uint8_t> status(8, 0);
  EXPECT_FALSE(connection->ReadInputReport(status)) << "a closed connection still reads";
}

// The tool's programs keep off a device another one holds, whether or not the system enforces
// the share mode; once it is let go, it can be had again.
TEST(HidConnectionTest, SecondHolderIsToldBusyUntilTheFirstLetsGo) {
  Diagnostics diagnostics;
  CollectingLog log;
  const auto finder = MakeSystemFinder(
      {.only_device = {}, .diagnostics = diagnostics.Sink(), .serial = {}, .port = {}});
  const auto held = finder->Find(kWineVendor, kWineMouse, log);
  ASSERT_NE(held, nullptr) << log.text();

  // A finder of its own plays the second program: the claim must hold between separate finders,
  // even inside one process.
  const auto second = MakeSystemFinder(
      {.only_device = {}, .diagnostics = diagnostics.Sink(), .serial = {}, .port = {}});
  CollectingLog second_log;
  EXPECT_EQ(second->Find(kWineVendor, kWineMouse, second_log), nullptr);
  EXPECT_TRUE(second->LastFindWasBusy());
  EXPECT_TRUE(diagnostics.Has(DiagnosticKind::Busy, "is in use by another program"));

  const DeviceListing listing = ListSystemInterfaces(kOutputRulesSource);
  // Rows are matched by folded path and not by IDs, so the row checked is the very device being
  // held.
  const auto listed = std::find_if(listing.interfaces.begin(), listing.interfaces.end(),
                                   [&](const ListedInterface& i) {
                                     return FoldedPath(i.node) == FoldedPath(held->Description());
                                   });
  ASSERT_NE(listed, listing.interfaces.end());
  EXPECT_EQ(listed->access, "no: in use by another program");

  held->Close();
  // The same finder searches again, so this also shows that an earlier busy answer does not stick.
  const auto again = second->Find(kWineVendor, kWineMouse, second_log);
  EXPECT_NE(again, nullptr) << second_log.text();
  if (again) again->Close();
}

// On Windows a device opened without write sharing refuses a second writer; Wine does not
// enforce share modes on its HID devices, which is why the claim above exists.
TEST(HidConnectionTest, ShareModeRefusesASecondWriter) {
  const HidInterfaceEntry entry = WineDevice(kWineMouse);
  OwnedHandle first(OpenHidInterface(entry.path, false));
  ASSERT_TRUE(first) << WindowsErrorText(GetLastError());
  OwnedHandle second(OpenHidInterface(entry.path, false));
  if (second) GTEST_SKIP() << "this system does not enforce share modes on HID devices";
  // GetLastError belongs to the latest failing system call of this thread, so no other call should
  // come between the refused open and this line.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(SystemDevicesTest, ListingShowsWineDevicesWithTheirColumns) {
  const DeviceListing listing = ListSystemInterfaces(kOutputRulesSource);
  ASSERT_TRUE(listing.listed);
  // The row is found by vid_pid_opened and vid_pid is then checked against the same text, so the
  // two columns have to agree.
  const auto mouse = std::find_if(
      listing.interfaces.begin(), listing.interfaces.end(),
      [](const ListedInterface& i) { return i.vid_pid_opened == std::string("845E:0001"); });
  ASSERT_NE(mouse, listing.interfaces.end());
  EXPECT_EQ(mouse->vid_pid, "845E:0001");
  EXPECT_EQ(mouse->access, "read/write");
  EXPECT_TRUE(mouse->openable);
  EXPECT_EQ(mouse->output_name, "control");
  EXPECT_FALSE(mouse->name.empty());
  EXPECT_FALSE(mouse->brindle);
  EXPECT_TRUE(mouse->syspath.starts_with("HID\\VID_845E&PID_0001")) << mouse->syspath;
}

// may_be_missing accepts a path whose device is not there: kAbsentPath is a problem with false and
// none with true.
struct PathProblemCase {
  std::string name;
  std::string path;  // "$MOUSE": the Wine mouse's path
  bool may_be_missing;
  std::string problem;  // a piece of the answer; empty when the path is accepted
};

class DevicePathProblemTest : public ::testing::TestWithParam<PathProblemCase> {};

TEST_P(DevicePathProblemTest, RefusesWhatIsNoHidInterface) {
  std::string path = GetParam().path;
  if (path == "$MOUSE") path = WineDevice(kWineMouse).path;
  const std::string problem = DevicePathProblem(path, GetParam().may_be_missing);
  // An accepted path needs its own branch: searching for an empty piece succeeds in whatever text
  // comes back, so a wrong complaint would pass unnoticed.
  if (GetParam().problem.empty()) {
    EXPECT_EQ(problem, "");
  } else {
    EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DevicePathProblemTest,
    ::testing::Values(PathProblemCase{"Empty", "", false, "empty path"},
                      PathProblemCase{"LinuxNode", "/dev/hidraw0", false, "not a HID interface"},
                      PathProblemCase{"Present", "$MOUSE", false, ""},
                      PathProblemCase{"Absent", kAbsentPath, false, "no such HID interface"},
                      PathProblemCase{"AbsentWhileWaiting", kAbsentPath, true, ""}),
    [](const auto& row) { return row.param.name; });

TEST(HidInventoryTest, ListsTheMatchingDeviceAndFindsExactlyIt) {
  Diagnostics diagnostics;
  HidInventory inventory(diagnostics.Sink(), true);
  EXPECT_FALSE(inventory.watch_note().empty());
  const auto devices = inventory.List(kWineVendor, kWineKeyboard);
  // Exactly one entry: the mouse has the same vendor and must be left out by its product ID.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].node, FoldedPath(WineDevice(kWineKeyboard).path));
  EXPECT_EQ(devices[0].vendor_id, kWineVendor);
  EXPECT_EQ(devices[0].product_id, kWineKeyboard);
  CollectingLog log;
  const auto connection = inventory.FinderFor(devices[0])->Find(kWineVendor, kWineKeyboard, log);
  ASSERT_NE(connection, nullptr) << log.text();
  EXPECT_EQ(FoldedPath(connection->Description()), devices[0].node);
  connection->Close();
  // Nothing arrives in a quiet system.
  EXPECT_FALSE(inventory.WaitForArrival(std::chrono::milliseconds(50)));
}

TEST(HidChangeWatchTest, SaysHowItHearsAndStopsPromptly) {
  HidChangeWatch watch([](const std::string&, bool) {});
  // Which of the two ways applies depends on the system, so either is accepted as long as the note
  // names the one in use.
  if (watch.notified()) {
    EXPECT_EQ(watch.note(), "Windows device notifications");
  } else {
    EXPECT_NE(watch.note().find("re-enumerating once a second"), std::string::npos) << watch.note();
  }
  const auto start = std::chrono::steady_clock::now();
  watch.Stop();
  // The limit is below the one-second interval of re-enumeration, so a Stop that sat out a full
  // interval would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace brindle
