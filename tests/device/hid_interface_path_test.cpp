// The text rules of Windows' HID interface paths and device locations: plain C++, so they run
// on every system.
#include "device/hid_interface_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/common/param_name.h"

namespace brindle {
namespace {

// One row of the path table. An empty `ids` means the parser must refuse the path; otherwise all
// three fields are compared, and an empty interface number must come back empty too.
struct PathCase {
  std::string name;
  std::string path;
  std::optional<InterfacePathIds> ids;
};

class InterfacePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(InterfacePathTest, GivesTheIdsOfAHidInterfaceOnly) {
  const auto ids = ParseInterfacePath(GetParam().path);
  // Checks first that both sides hold a value or both are empty. After the early return below,
  // both optionals can therefore be dereferenced.
  ASSERT_EQ(ids.has_value(), GetParam().ids.has_value());
  if (!ids) return;
  EXPECT_EQ(ids->vendor, GetParam().ids->vendor);
  EXPECT_EQ(ids->product, GetParam().ids->product);
  EXPECT_EQ(ids->interface_number, GetParam().ids->interface_number);
}

// The interface class GUID of HID devices, which ends each HID path here. It is a plain pointer,
// so a path literal must become a std::string before the two can be joined.
constexpr const char* kGuid = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The accepted rows cover the spellings of one identity: either letter case, `mi_02` giving
// interface 2, and the Bluetooth form, where the eight digits of `vid&0002046d` give vendor 046D
// from the last four. A path without an `mi_` part must leave the interface number empty, not 0.
INSTANTIATE_TEST_SUITE_P(
    Paths, InterfacePathTest,
    ::testing::Values(
        PathCase{"WineMouse", std::string("\\\\?\\hid#vid_845e&pid_0001#0&0000&0&0#") + kGuid,
                 InterfacePathIds{.vendor = 0x845E, .product = 0x0001, .interface_number = {}}},
        PathCase{"UpperCase", std::string("\\\\?\\HID#VID_7A3E&PID_5C21#7&1A2B&0&0000#") + kGuid,
                 InterfacePathIds{.vendor = 0x7A3E, .product = 0x5C21, .interface_number = {}}},
        PathCase{"CompositeWithCollection",
                 std::string("\\\\?\\hid#vid_046d&pid_c52b&mi_02&col01#8&2f0&0&0000#") + kGuid,
                 InterfacePathIds{.vendor = 0x046D, .product = 0xC52B, .interface_number = 2}},
        PathCase{"Bluetooth",
                 std::string("\\\\?\\hid#{00001124-0000-1000-8000-00805f9b34fb}_vid&0002046d_"
                             "pid&b012#9&1&0&0000#") +
                     kGuid,
                 InterfacePathIds{.vendor = 0x046D, .product = 0xB012, .interface_number = {}}},
        // The IDs of a later segment (the instance) are not the device's.
        PathCase{"IdsOnlyInTheInstance",
                 std::string("\\\\?\\hid#keyboard#vid_7a3e&pid_5c21#") + kGuid, std::nullopt},
        PathCase{"ShortVendor", std::string("\\\\?\\hid#vid_7a3&pid_5c21#0#") + kGuid,
                 std::nullopt},
        PathCase{"NoProduct", std::string("\\\\?\\hid#vid_7a3e#0#") + kGuid, std::nullopt},
        PathCase{
            "UsbDeviceNotHid",
            std::string("\\\\?\\usb#vid_7a3e&pid_5c21#123#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"),
            std::nullopt},
        PathCase{"LinuxNode", "/dev/hidraw0", std::nullopt}, PathCase{"Empty", "", std::nullopt}),
    testing::ParamName());

// `usb_port` says whether the location must come back unchanged, as text and not as a parsed
// number, or not at all.
struct LocationCase {
  std::string name;
  std::string location;
  bool usb_port;
};

class LocationTest : public ::testing::TestWithParam<LocationCase> {};

TEST_P(LocationTest, TakesOnlyAUsbPortAndHub) {
  const auto port = UsbPortOfLocation(GetParam().location);
  if (GetParam().usb_port) {
    EXPECT_EQ(port, GetParam().location);
  } else {
    EXPECT_EQ(port, std::nullopt);
  }
}

// The refused rows include near misses: a hub of two digits instead of four, and a valid location
// followed by one space, so the whole text has to match.
INSTANTIATE_TEST_SUITE_P(
    Locations, LocationTest,
    ::testing::Values(LocationCase{"PortAndHub", "Port_#0001.Hub_#0004", true},
                      LocationCase{"PciSlot", "PCI bus 0, device 20, function 0", false},
                      LocationCase{"InterfaceLocation", "0000.0014.0000.001.000.000.000.000.000",
                                   false},
                      LocationCase{"ShortHub", "Port_#0001.Hub_#04", false},
                      LocationCase{"Trailing", "Port_#0001.Hub_#0004 ", false},
                      LocationCase{"Empty", "", false}),
    testing::ParamName());

// Spelling must not change the name, or two programs could lock the same device under different
// names. The third path differs only in its instance, `&1` for `&0`, and must get a name of its
// own. Windows allows a backslash in a kernel object's name only after the namespace prefix, so
// the search starts behind the first one.
TEST(DeviceLockNameTest, IsOneForEverySpellingAndTakesNoBackslashAfterItsNamespace) {
  const std::string lower = std::string("\\\\?\\hid#vid_7a3e&pid_5c21#7&1&0&0#") + kGuid;
  const std::string upper = std::string("\\\\?\\HID#VID_7A3E&PID_5C21#7&1&0&0#") + kGuid;
  const std::string name = DeviceLockName(lower);
  EXPECT_EQ(name, DeviceLockName(upper));
  EXPECT_NE(name, DeviceLockName(std::string("\\\\?\\hid#vid_7a3e&pid_5c21#7&1&0&1#") + kGuid));
  const std::size_t after_namespace = name.find('\\') + 1;
  EXPECT_EQ(name.find('\\', after_namespace), std::string::npos) << name;
}

}  // namespace
}  // namespace brindle
