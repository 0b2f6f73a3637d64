/*
 * Checks two text parsers of the hidraw code from tables, without a device: one takes the vendor
 * and product IDs out of a colon-separated hex ID, the other judges a kernel release string. Each
 * table row becomes a test named after its first field.
 */
#include <gtest/gtest.h>

#include "device/linux/hidraw_connection.h"
#include "device/linux/hidraw_enumeration.h"

namespace brindle {
namespace {

struct HidIdCase {
  const char* name;
  const char* text;
  // Empty when the text must be refused; product is then not compared.
  std::optional<std::uint16_t> vendor;
  std::uint16_t product;
};

class HidIdTest : public ::testing::TestWithParam<HidIdCase> {};

TEST_P(HidIdTest, Parses) {
  const auto ids = ParseHidId(GetParam().text);
  ASSERT_EQ(ids.has_value(), GetParam().vendor.has_value());
  if (!ids) return;
  EXPECT_EQ(ids->vendor, *GetParam().vendor);
  EXPECT_EQ(ids->product, GetParam().product);
}

// The fields are eight hex digits wide but an ID has 16 bits: 00017A3E is refused, not cut down to
// 7A3E, which would match another vendor.
INSTANTIATE_TEST_SUITE_P(
    Texts, HidIdTest,
    ::testing::Values(HidIdCase{"Usb", "0003:00007A3E:00005C21", 0x7A3E, 0x5C21},
                      HidIdCase{"Bluetooth", "0005:0000046D:0000B01A", 0x046D, 0xB01A},
                      HidIdCase{"LowerCase", "0003:00007a3e:00005c21", 0x7A3E, 0x5C21},
                      HidIdCase{"VendorAbove16Bits", "0003:00017A3E:00005C21", std::nullopt, 0},
                      HidIdCase{"MissingField", "0003:00007A3E", std::nullopt, 0},
                      HidIdCase{"NotHex", "0003:00007A3G:00005C21", std::nullopt, 0},
                      HidIdCase{"EmptyField", "0003::00005C21", std::nullopt, 0},
                      HidIdCase{"Empty", "", std::nullopt, 0}),
    [](const auto& row) { return std::string(row.param.name); });

struct ReleaseCase {
  const char* name;
  const char* release;
  bool has_ioctls;
};

class KernelReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(KernelReleaseTest, ReportIoctlsCameWith511) {
  EXPECT_EQ(KernelHasReportIoctls(GetParam().release), GetParam().has_ioctls);
}

// Version parts compare as numbers: 5.9 is below 5.11, though it sorts after it as text. A release
// that cannot be read counts as having the ioctls.
INSTANTIATE_TEST_SUITE_P(Releases, KernelReleaseTest,
                         ::testing::Values(ReleaseCase{"Debian11", "5.10.0-28-amd64", false},
                                           ReleaseCase{"Exactly511", "5.11.0", true},
                                           ReleaseCase{"Debian12", "6.1.0-18-amd64", true},
                                           ReleaseCase{"Old4", "4.19.0-26-amd64", false},
                                           ReleaseCase{"Minor9Below11", "5.9", false},
                                           ReleaseCase{"Unreadable", "linux", true},
                                           ReleaseCase{"Empty", "", true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brindle
