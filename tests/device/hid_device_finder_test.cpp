/*
 * Plugs emulated hidraw devices into a umockdev testbed, searches them by vendor and product ID,
 * and checks both the node connected to and the text logged. Tests add their devices, then spoil a
 * node where the case needs it, and search last. The shared fixture holds the finder and the log;
 * a derived fixture builds its own finder to restrict the search to one node. Expected logs are
 * mostly compared whole, so an extra line fails a test as much as a missing one.
 */
#include "device/hid_device_finder.h"

#include <gmock/gmock.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/hex_id.h"
#include "tests/device/umockdev_fixture.h"
#include "tests/engine/job_fakes.h"

namespace brindle::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Lowers this thread's file-access override for its lifetime, so that a root test run meets
// the permission check a user would (capabilities are per thread).
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride() {
    // The current sets are read first: they are the base for the lowered copy and what the
    // destructor puts back.
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capabilities have numbers below 32, so they sit in the first of the two words. The
    // permitted set is left alone, which is what lets the destructor raise the effective bits
    // again.
    lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header_, lowered);
  }
  ~WithoutFileAccessOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  // Process ID 0 means the calling thread, so construct and destroy this on the same thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

const EmulatedHidraw::Identity kBrindle{};
const EmulatedHidraw::Identity kMouse{.vendor = 0x046D, .product = 0xC52B, .name = "Mouse"};

class HidDeviceFinderTest : public UmockdevTest {
 protected:
  // The defaults are the IDs of kBrindle, so a bare Find() looks for that device and passes over
  // kMouse.
  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor = 0x7A3E,
                                         std::uint32_t product = 0x5C21) {
    return finder_.Find(vendor, product, log_);
  }

  // The diagnostics callback drops what it gets, so the tests see just what the search writes to
  // log_.
  CHidDeviceFinder finder_{
      HidDeviceFinderOptions{.only_node = "", .diagnostics = [](auto, auto) {}}};
  StringLog log_;
};

struct SearchCase {
  const char* name;
  std::vector<EmulatedHidraw::Identity> devices;  // /dev/hidraw0, 1, ... in this order
  std::vector<int> missing_nodes;                 // indices whose node cannot be opened
  const char* found;                              // the node connected to, or nullptr
  const char* log;
};

class SearchTest : public HidDeviceFinderTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchTest, TakesTheFirstOpenableMatch) {
  // Held by pointer so that a device keeps its address while the vector grows, and declared here
  // so that it outlives the search.
  std::vector<std::unique_ptr<EmulatedHidraw>> devices;
  for (const auto& identity : GetParam().devices) {
    devices.push_back(std::make_unique<EmulatedHidraw>(identity));
    testbed().Add(static_cast<int>(devices.size()) - 1, *devices.back());
  }
  // Unlinking after Add leaves the device listed but makes opening its node fail with "No such
  // file or directory".
  for (const int index : GetParam().missing_nodes) {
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

// A matching node that fails to open is reported only if no other match opens. With two matches
// and node 0 gone, hidraw1 is taken and the log stays empty; with a mouse at 0 and the sole match
// at 1 gone, the error, the advice and the closing line appear in that order.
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

// The identity would match, yet the search ends with the closing line alone and no error about the
// node.
TEST_F(HidDeviceFinderTest, InterfaceThatWillNotSayItsIdsDoesNotMatch) {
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
  const auto connection = Find(ParseHexId(GetParam().vid_text), ParseHexId(GetParam().pid_text));
  EXPECT_EQ(connection != nullptr, GetParam().found);
  if (!GetParam().found) {
    EXPECT_EQ(log_.text(), "Enum device over\r\n");
  }
}

// The rows above 16 bits guard against truncation: 0x17A3E cut to 16 bits is 0x7A3E, which would
// wrongly match the device.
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
  // Mode 0 keeps the node in place but denies even its owner, so the open fails on permission and
  // not on a missing file.
  ASSERT_EQ(chmod(testbed().NodeFile(0).c_str(), 0), 0);
  std::shared_ptr<DeviceConnection> connection;
  {
    // The scope covers the search alone; the override is back before the checks and the fixture's
    // teardown.
    WithoutFileAccessOverride as_a_user;
    connection = Find();
  }
  EXPECT_EQ(connection, nullptr);
  EXPECT_THAT(log_.text(),
              HasSubstr("ERROR: Cannot open /dev/hidraw0 (7A3E:5C21): Permission denied\r\n"));
  EXPECT_THAT(log_.text(), HasSubstr("70-brindleiap.rules"));
  EXPECT_THAT(log_.text(), EndsWith("\r\nEnum device over\r\n"));
}

class OnlyNodeTest : public HidDeviceFinderTest {
 protected:
  std::shared_ptr<DeviceConnection> FindOnly(const std::string& node) {
    // The node is an option given at construction, so the fixture's finder_ cannot serve here.
    // This finder is gone on return, while the connection it gave is still used by the caller.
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
  // An unrestricted search would take hidraw0, the first of the two, so getting hidraw1 shows that
  // the named node decides.
  auto connection = FindOnly("/dev/hidraw1");
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Description(), "/dev/hidraw1");
}

TEST_F(OnlyNodeTest, NamedNodeWithOtherIdsIsRefused) {
  EmulatedHidraw mouse(kMouse);
  EmulatedHidraw brindle(kBrindle);
  testbed().Add(0, mouse);
  testbed().Add(1, brindle);
  // A matching device waits at hidraw1, but the search must not fall back to it; the log gives the
  // IDs found on the named node instead.
  EXPECT_EQ(FindOnly("/dev/hidraw0"), nullptr);
  EXPECT_EQ(log_.text(), "ERROR: /dev/hidraw0 is 046D:C52B\r\nEnum device over\r\n");
}

TEST_F(OnlyNodeTest, NamedNodeThatIsNoHidrawInterface) {
  EmulatedHidraw brindle(kBrindle);
  testbed().Add(0, brindle);
  // Only node 0 exists, and its device matches, so a null result also shows that a wrong name does
  // not widen the search.
  EXPECT_EQ(FindOnly("/dev/hidraw7"), nullptr);
  EXPECT_EQ(log_.text(), "ERROR: /dev/hidraw7 is not a hidraw interface\r\nEnum device over\r\n");
}

}  // namespace
}  // namespace brindle::testing
