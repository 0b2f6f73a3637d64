/*
 * Runs CHidDeviceFinder against emulated hidraw nodes and checks which node it connects to, the
 * text it logs and, in some tests, whether a node was sent any ioctl. A test first adds
 * EmulatedHidraw objects to the test bed, where the index passed to Add() becomes the number in
 * /dev/hidraw<index>. It then searches by vendor and product ID and compares the connection's
 * Description() with the expected path. The parameterized suites keep their expectations in
 * tables, where a null node means that the search must come back empty-handed. Failed searches are
 * told apart by their log text, so the tables spell out the complete text, line ends included.
 */
#include "device/linux/hid_device_finder.h"

#include <gmock/gmock.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/hex_id.h"
#include "tests/device/linux/umockdev_fixture.h"
#include "tests/engine/job_fakes.h"

namespace brindle::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Lowers this thread's file-access override for its lifetime, so that a root test run meets
// the permission check a user would (capabilities are per thread).
class WithoutFileAccessOverride {
 public:
  // Saves the thread's capability sets, then clears two bits in a copy, so the destructor can put
  // back exactly what was there. Only the effective set is lowered. The permitted set keeps both
  // capabilities, and without that the kernel would refuse to raise them again.
  WithoutFileAccessOverride() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capability numbers are below 32 (1 and 2, so the cleared mask is 0x6), which puts them
    // in the first of the two 32-bit halves.
    lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header_, lowered);
  }
  ~WithoutFileAccessOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  // Version 3 of the interface passes 64 capability bits as two structures, hence the arrays of
  // two. Process ID 0 means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

// The default identity. Its IDs must equal the 7A3E:5C21 that the searches and the expected
// messages here spell out, or the matching cases fail.
const EmulatedHidraw::Identity kBrindle{};
const EmulatedHidraw::Identity kMouse{.vendor = 0x046D, .product = 0xC52B, .name = "Mouse"};

class HidDeviceFinderTest : public UmockdevTest {
 protected:
  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor = 0x7A3E,
                                         std::uint32_t product = 0x5C21) {
    return finder_.Find(vendor, product, log_);
  }

  // Diagnostics are dropped here, so a notice given while connecting goes unchecked in most tests;
  // OutputPathNoticeTest builds its own finder to catch them.
  CHidDeviceFinder finder_{
      HidDeviceFinderOptions{.only_node = "", .diagnostics = [](auto, auto) {}}};
  StringLog log_;
};

struct SearchCase {
  const char* name;
  // The position in this list becomes the node number, so the order decides which of two matching
  // devices comes first.
  std::vector<EmulatedHidraw::Identity> devices;  // /dev/hidraw0, 1, ... in this order
  std::vector<int> missing_nodes;                 // indices whose node cannot be opened
  const char* found;                              // the node connected to, or nullptr
  // The complete log text, compared for equality. It is empty in the rows that connect, so a stray
  // message on success fails the test as well.
  const char* log;
};

class SearchTest : public HidDeviceFinderTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTest, TakesTheFirstOpenableMatch) {
  std::vector<std::unique_ptr<EmulatedHidraw>> devices;
  // The device is stored before it is added, so size() - 1 is its index: the first one makes the
  // size 1 and becomes hidraw0. Holding it by unique_ptr keeps its address stable while the vector
  // grows, which matters because Add() takes a reference.
  for (const auto& identity : GetParam().devices) {
    devices.push_back(std::make_unique<EmulatedHidraw>(identity));
    testbed().Add(static_cast<int>(devices.size()) - 1, *devices.back());
  }
  for (const int index : GetParam().missing_nodes) {
    // Removes just the node's file and leaves the sysfs entry, so the search still learns of the
    // interface but opening it fails with "No such file or directory".
    ASSERT_EQ(unlink(testbed().NodeFile(index).c_str()), 0);
  }
  auto connection = Find();
  if (GetParam().found) {
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Description(), GetParam().found);
    connection->Close();
  } else {
    EXPECT_EQ(connection, nullptr);
  }
  EXPECT_EQ(log_.text(), GetParam().log);
}

const EmulatedHidraw::Identity kUhidBrindle{.usb_parent = false};

// An unopenable match is reported when nothing else opens. With two Brindle devices and node 0
// missing, the search connects to hidraw1 and the log stays empty. With a mouse at 0 and a Brindle
// at 1 whose node is missing, the log explains hidraw1 before the closing line. A missing mouse
// node leaves just the closing line.
INSTANTIATE_TEST_SUITE_P(
    Devices, SearchTest,
    ::testing::Values(
        SearchCase{"NoDevice", {}, {}, nullptr, "Enum device over\r\n"},
        SearchCase{"SkipsOtherDevices", {kMouse, kBrindle}, {}, "/dev/hidraw1", ""},
        SearchCase{"FirstOfTwoIdenticalWins", {kBrindle, kBrindle}, {}, "/dev/hidraw0", ""},
        SearchCase{"UhidWithoutUsbParent", {kUhidBrindle}, {}, "/dev/hidraw0", ""},
        SearchCase{
            "UnopenableOtherIsPassedOverSilently", {kMouse}, {0}, nullptr, "Enum device over\r\n"},
        SearchCase{"UnopenableMatchUnmentionedWhenAnotherOpens",
                   {kBrindle, kBrindle},
                   {0},
                   "/dev/hidraw1",
                   ""},
        SearchCase{"UnopenableMatchIsExplained",
                   {kMouse, kBrindle},
                   {1},
                   nullptr,
                   "ERROR: Cannot open /dev/hidraw1 (7A3E:5C21): No such file or directory\r\n"
                   "The device went away, or its node was not created; re-plug it and try "
                   "again.\r\n"
                   "Enum device over\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A device of other IDs is never opened by a search for ours, found or not; one named on
// purpose is, to say what it is.
TEST_F(HidDeviceFinderTest, OpensOnlyCandidates) {
  EmulatedHidraw mouse(kMouse);
  EmulatedHidraw brindle(kBrindle);
  testbed().Add(0, mouse);
  testbed().Add(1, brindle);
  auto connection = Find();
  ASSERT_NE(connection, nullptr);
  connection->Close();
  // No emulated device has these IDs, so the mouse's count below covers a search that connected
  // and one that found nothing.
  EXPECT_EQ(Find(0x1234, 0x5678), nullptr);
  // The mouse sits at index 0, ahead of the match, so the search had to pass over it without
  // asking its node anything. The Brindle's count above zero shows that the counter does register
  // a search.
  EXPECT_EQ(mouse.ioctls(), 0);
  EXPECT_GT(brindle.ioctls(), 0);

  CHidDeviceFinder named(
      HidDeviceFinderOptions{.only_node = "/dev/hidraw0", .diagnostics = [](auto, auto) {}});
  EXPECT_EQ(named.Find(0x7A3E, 0x5C21, log_), nullptr);
  // Naming the node lifts the restriction: the mouse is now asked for its IDs, although the search
  // still returns no connection because they differ.
  EXPECT_GT(mouse.ioctls(), 0);
}

TEST_F(HidDeviceFinderTest, InterfaceThatWillNotSayItsIdsDoesNotMatch) {
  // The records describe a matching device, but its ioctls fail. The search has to treat it as no
  // match and log no error about it, just the closing line.
  testbed().AddWithoutHandler(0, kBrindle);
  EXPECT_EQ(Find(), nullptr);
  EXPECT_EQ(log_.text(), "Enum device over\r\n");
}

struct IdCase {
  const char* name;
  const char* vid_text;
  const char* pid_text;
  bool found;
};

class IdMatchTest : public HidDeviceFinderTest, public ::testing::WithParamInterface<IdCase> {};

// The IDs come through the operator's hex parse, as the window and the command line pass them.
TEST_P(IdMatchTest, MatchesOnlySixteenBitEquals) {
  EmulatedHidraw device(kBrindle);
  testbed().Add(0, device);
  // The parsed values are handed over in 32 bits and must not be cut to 16 before the comparison.
  // 17A3E would otherwise become 7A3E and 15C21 would become 5C21, and both rows would wrongly
  // find the device.
  const auto connection = Find(ParseHexId(GetParam().vid_text), ParseHexId(GetParam().pid_text));
  EXPECT_EQ(connection != nullptr, GetParam().found);
  if (!GetParam().found) {
    EXPECT_EQ(log_.text(), "Enum device over\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Ids, IdMatchTest,
                         ::testing::Values(IdCase{"Exact", "7A3E", "5C21", true},
                                           IdCase{"LowerCase", "7a3e", "5c21", true},
                                           IdCase{"LeadingZeros", "007A3E", "00005C21", true},
                                           IdCase{"VendorAbove16Bits", "17A3E", "5C21", false},
                                           IdCase{"ProductAbove16Bits", "7A3E", "15C21", false},
                                           IdCase{"HexPrefixReadsAsZero", "0x7A3E", "5C21", false},
                                           IdCase{"OtherProduct", "7A3E", "5C22", false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HidDeviceFinderTest, PermissionDeniedNamesTheNodeTheReasonAndTheFix) {
  EmulatedHidraw device(kBrindle);
  testbed().Add(0, device);
  // Mode 0 denies access even to the file's owner, but a process with the override capabilities
  // would still get in, so the search below runs without them.
  ASSERT_EQ(chmod(testbed().NodeFile(0).c_str(), 0), 0);
  // Declared outside the block so that the result outlives the lowered capabilities; they are
  // restored before the checks run.
  std::shared_ptr<DeviceConnection> connection;
  {
    WithoutFileAccessOverride as_a_user;
    connection = Find();
  }
  EXPECT_EQ(connection, nullptr);
  EXPECT_THAT(log_.text(),
              HasSubstr("ERROR: Cannot open /dev/hidraw0 (7A3E:5C21): Permission denied\r\n"));
  EXPECT_THAT(log_.text(), HasSubstr("70-brindleiap.rules"));
  // The advice between the error and the closing line is checked in pieces, so its wording can
  // change as long as it names the rules file and the closing line still comes last.
  EXPECT_THAT(log_.text(), EndsWith("\r\nEnum device over\r\n"));
}

class OnlyNodeTest : public HidDeviceFinderTest {
 protected:
  // Builds a finder bound to one node but searches for the same IDs as the fixture, so naming a
  // node narrows the search without waiving the ID check.
  std::shared_ptr<DeviceConnection> FindOnly(const std::string& node) {
    CHidDeviceFinder finder(
        HidDeviceFinderOptions{.only_node = node, .diagnostics = [](auto, auto) {}});
    return finder.Find(0x7A3E, 0x5C21, log_);
  }
};

TEST_F(OnlyNodeTest, PicksTheNamedOneOfIdenticalDevices) {
  EmulatedHidraw first(kBrindle);
  EmulatedHidraw second(kBrindle);
  testbed().Add(0, first);
  testbed().Add(1, second);
  // Without a named node the first of two identical devices wins, so getting hidraw1 shows that
  // the option made the choice.
  auto connection = FindOnly("/dev/hidraw1");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Description(), "/dev/hidraw1");
}

TEST_F(OnlyNodeTest, NamedNodeWithOtherIdsIsRefused) {
  EmulatedHidraw mouse(kMouse);
  EmulatedHidraw brindle(kBrindle);
  testbed().Add(0, mouse);
  testbed().Add(1, brindle);
  // A matching device is present at hidraw1, yet the search must not fall back to it when the
  // named node has other IDs. The log gives the IDs that were found instead.
  EXPECT_EQ(FindOnly("/dev/hidraw0"), nullptr);
  EXPECT_EQ(log_.text(), "ERROR: /dev/hidraw0 is 046D:C52B\r\nEnum device over\r\n");
}

TEST_F(OnlyNodeTest, NamedNodeThatIsNoHidrawInterface) {
  EmulatedHidraw brindle(kBrindle);
  testbed().Add(0, brindle);
  // The test bed has only hidraw0, so this path names an interface that does not exist. The
  // matching device at hidraw0 must not be taken in its place.
  EXPECT_EQ(FindOnly("/dev/hidraw7"), nullptr);
  EXPECT_EQ(log_.text(), "ERROR: /dev/hidraw7 is not a hidraw interface\r\nEnum device over\r\n");
}

// Two identical Brindle devices on different ports with different serial numbers, and a mouse.
struct SelectCase {
  const char* name;
  std::string serial;
  std::string port;
  const char* found;  // the node connected to, or nullptr
  const char* log;
};

class SelectTest : public HidDeviceFinderTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(SelectTest, SerialAndPortPickLikeANodeAndStillCheckTheIds) {
  // This serial number sits on the hid device, while the second device has its own on the USB
  // device. The two rows that search by serial number alone and connect thus cover both places it
  // can come from.
  EmulatedHidraw first(EmulatedHidraw::Identity{.uniq = "A-001", .port = "1-2.1"});
  // Only the USB device carries this serial number: the hid device has no HID_UNIQ.
  EmulatedHidraw second(EmulatedHidraw::Identity{.usb_serial = "A-002", .port = "1-2.3"});
  EmulatedHidraw mouse(EmulatedHidraw::Identity{
      .vendor = 0x046D, .product = 0xC52B, .name = "Mouse", .uniq = "M-1", .port = "3-1"});
  testbed().Add(0, first);
  testbed().Add(1, second);
  testbed().Add(2, mouse);
  CHidDeviceFinder finder(HidDeviceFinderOptions{.only_node = "",
                                                 .diagnostics = [](auto, auto) {},
                                                 .serial = GetParam().serial,
                                                 .port = GetParam().port});
  // The IDs are still passed, so a serial number or port that picks out the mouse ends in an ID
  // error and not in a connection.
  auto connection = finder.Find(0x7A3E, 0x5C21, log_);
  if (GetParam().found) {
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Description(), GetParam().found);
    connection->Close();
  } else {
    EXPECT_EQ(connection, nullptr);
  }
  EXPECT_EQ(log_.text(), GetParam().log);
}

// Serial number and port must both hold for the same device: A-001 exists and 1-2.3 exists, but on
// different devices, so that row finds nothing. A port has to match as a whole: 1-2 is the
// beginning of both 1-2.1 and 1-2.3 and matches neither. M-1 does match an interface, so its
// message gives the mouse's IDs instead of saying that none was found.
INSTANTIATE_TEST_SUITE_P(
    Selections, SelectTest,
    ::testing::Values(
        SelectCase{"SerialFromHidUniq", "A-001", "", "/dev/hidraw0", ""},
        SelectCase{"SerialFromTheUsbDevice", "A-002", "", "/dev/hidraw1", ""},
        SelectCase{"Port", "", "1-2.3", "/dev/hidraw1", ""},
        SelectCase{"SerialAndPortTogether", "A-002", "1-2.3", "/dev/hidraw1", ""},
        SelectCase{"SerialAndPortOfDifferentDevices", "A-001", "1-2.3", nullptr,
                   "ERROR: no hidraw interface has serial number A-001, USB port 1-2.3\r\n"
                   "Enum device over\r\n"},
        SelectCase{"UnknownSerial", "B-9", "", nullptr,
                   "ERROR: no hidraw interface has serial number B-9\r\nEnum device over\r\n"},
        SelectCase{"SerialIsCaseSensitive", "a-001", "", nullptr,
                   "ERROR: no hidraw interface has serial number a-001\r\n"
                   "Enum device over\r\n"},
        SelectCase{"UnknownPort", "", "1-2", nullptr,
                   "ERROR: no hidraw interface has USB port 1-2\r\nEnum device over\r\n"},
        SelectCase{"SerialOfADeviceWithOtherIds", "M-1", "", nullptr,
                   "ERROR: the device with serial number M-1 is 046D:C52B\r\n"
                   "Enum device over\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(HidDeviceFinderTest, PortIsNeverMatchedByADeviceOffUsb) {
  // At index 0 a USB device without a port of its own would be named 1-1, the very port searched
  // for below. This one has no USB parent, so the port must not match even though the IDs do.
  EmulatedHidraw uhid(EmulatedHidraw::Identity{.usb_parent = false});
  testbed().Add(0, uhid);
  CHidDeviceFinder finder(HidDeviceFinderOptions{
      .only_node = "", .diagnostics = [](auto, auto) {}, .serial = "", .port = "1-1"});
  EXPECT_EQ(finder.Find(0x7A3E, 0x5C21, log_), nullptr);
  EXPECT_EQ(log_.text(), "ERROR: no hidraw interface has USB port 1-1\r\nEnum device over\r\n");
}

struct OutputPathCase {
  const char* name;
  bool usb_parent;
  bool interrupt_out;
  const char* quirks;  // the module parameter's text; nullptr: usbhid not loaded
  bool warned;
};

class OutputPathNoticeTest : public HidDeviceFinderTest,
                             public ::testing::WithParamInterface<OutputPathCase> {
 protected:
  void TearDown() override {
    // Rows without quirks text never create the file. The removal then simply fails, and its
    // result is ignored.
    std::remove(quirks_file_.c_str());
    HidDeviceFinderTest::TearDown();
  }
  // The process ID in the name keeps test processes that run at the same time from overwriting
  // each other's file.
  std::string quirks_file_ = ::testing::TempDir() + "usbhid_quirks_" + std::to_string(getpid());
};

// Connecting to a device whose output reports would go to its interrupt OUT endpoint gives
// one notice naming the node and the fix; the connection is made all the same.
TEST_P(OutputPathNoticeTest, WarnsOnlyWhenOutputReportsGoToTheInterruptEndpoint) {
  // With a null text the file is left absent, which is how a system looks to the finder when
  // usbhid is not loaded.
  if (GetParam().quirks) {
    std::FILE* file = std::fopen(quirks_file_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(GetParam().quirks, file);
    std::fclose(file);
  }
  EmulatedHidraw device(EmulatedHidraw::Identity{.usb_parent = GetParam().usb_parent,
                                                 .interrupt_out = GetParam().interrupt_out});
  testbed().Add(0, device);
  // Each notice is copied into a string of its own, because the sink receives only a view of the
  // text.
  std::vector<std::pair<DiagnosticKind, std::string>> said;
  CHidDeviceFinder finder(HidDeviceFinderOptions{
      .only_node = "",
      .diagnostics = [&said](DiagnosticKind kind,
                             std::string_view text) { said.emplace_back(kind, text); },
      .serial = "",
      .port = "",
      .quirks_parameter = quirks_file_});
  auto connection = finder.Find(0x7A3E, 0x5C21, log_);
  ASSERT_NE(connection, nullptr);
  connection->Close();
  if (GetParam().warned) {
    // Exactly one notice is expected, and the assertion also guards the access to said[0] in the
    // checks that follow.
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].first, DiagnosticKind::Notice);
    EXPECT_THAT(said[0].second, ::testing::StartsWith("WARNING: /dev/hidraw0 sends output "
                                                      "reports to its interrupt OUT endpoint"));
    EXPECT_THAT(said[0].second, HasSubstr("0x7a3e:0x5c21:0x40000"));
    EXPECT_THAT(said[0].second, HasSubstr("brindleiap-usbhid.conf"));
  } else {
    // The streamed said[0] is evaluated only if the expectation fails, and then the list has at
    // least one entry, so an empty list is not indexed.
    EXPECT_TRUE(said.empty()) << said[0].second;
  }
  // The warning goes to the diagnostics sink and must leave the search log empty.
  EXPECT_EQ(log_.text(), "");
}

// The warning depends on bit 0x40000 in the entry for this vendor and product, not on the whole
// value. 0x40404 contains the bit and silences the warning, while 0x4 does not. The last two rows
// expect no warning even without a quirks file, because there is no interrupt OUT endpoint or no
// USB device at all.
INSTANTIATE_TEST_SUITE_P(
    Paths, OutputPathNoticeTest,
    ::testing::Values(
        OutputPathCase{"InterruptOutUsbhidNotLoaded", true, true, nullptr, true},
        OutputPathCase{"InterruptOutNoQuirks", true, true, "(null),(null),(null),(null)\n", true},
        OutputPathCase{"InterruptOutQuirkSet", true, true,
                       "0x046d:0xc52b:0x4,0x7a3e:0x5c21:0x40000,(null),(null)\n", false},
        OutputPathCase{"QuirkAmongOtherBits", true, true, "0x7a3e:0x5c21:0x40404\n", false},
        OutputPathCase{"QuirkForAnotherDevice", true, true, "0x7a3e:0x5c22:0x40000\n", true},
        OutputPathCase{"OtherQuirkBitsOnly", true, true, "0x7a3e:0x5c21:0x4\n", true},
        // usbhid keeps one entry per device: a later one replaces an earlier one.
        OutputPathCase{"LaterEntryReplacesTheQuirk", true, true,
                       "0x7a3e:0x5c21:0x40000,0x7a3e:0x5c21:0x0\n", true},
        // The kernel reads each field as 0x and hex digits; without 0x the entry is skipped.
        OutputPathCase{"EntryWithoutHexPrefixIsSkipped", true, true, "7a3e:5c21:40000\n", true},
        OutputPathCase{"NoInterruptOutEndpoint", true, false, nullptr, false},
        OutputPathCase{"UhidHasNoUsbInterface", false, true, nullptr, false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brindle::testing
