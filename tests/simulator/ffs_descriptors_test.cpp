// The bytes a USB gadget declares through FunctionFS: the kernel refuses the function at the
// first wrong length or count, and the host's usbhid reads the HID descriptor from them.
#include "simulator/usb/ffs_descriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace brindle {
namespace {

// Checks, byte by byte, the descriptor and string blobs built for FunctionFS. Le32 reads the
// header words, and their counts then tell Split how many descriptors to cut off for each speed.
// One offset runs through both speeds and must end exactly at the blob's end, so stray or missing
// bytes show up. Header sizes are asserted before anything is indexed.
std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // The top byte is cast first because shifting it by 24 as an int could reach the sign bit. The
  // caller must make sure that four bytes exist at the offset.
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The descriptors of one speed, split at their lengths; `offset` moves past them.
std::vector<std::vector<std::uint8_t>> Split(const std::vector<std::uint8_t>& blob,
                                             std::size_t& offset, std::uint32_t count) {
  std::vector<std::vector<std::uint8_t>> descriptors;
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_LT(offset, blob.size());
    // EXPECT_LT records the failure but does not leave the function, so this stops the read past
    // the end. The caller's size assertion then catches the short list.
    if (offset >= blob.size()) break;
    // A USB descriptor starts with its own length, that byte included: a 9-byte interface
    // descriptor at 20 puts the next one at 29.
    const std::size_t length = blob[offset];
    descriptors.emplace_back(blob.begin() + static_cast<std::ptrdiff_t>(offset),
                             blob.begin() + static_cast<std::ptrdiff_t>(offset + length));
    offset += length;
  }
  return descriptors;
}

class FfsDescriptors : public ::testing::TestWithParam<bool> {};

TEST_P(FfsDescriptors, BothSpeedsDeclareTheSameInterfaceAndEndpoints) {
  const bool out_endpoint = GetParam();
  const auto blob = FfsDescriptorsBlob(
      {.report_descriptor_length = 34, .out_endpoint = out_endpoint, .interface_name = "x"});
  // Five 32-bit words: magic, length, flags and one descriptor count per speed.
  ASSERT_GE(blob.size(), 20U);
  EXPECT_EQ(Le32(blob, 0), 3U);           // v2 magic
  EXPECT_EQ(Le32(blob, 4), blob.size());  // total length
  EXPECT_EQ(Le32(blob, 8), 3U);           // full and high speed
  // Interface, HID and IN endpoint descriptors make 3; the optional OUT endpoint makes 4.
  const std::uint32_t count = out_endpoint ? 4 : 3;
  ASSERT_EQ(Le32(blob, 12), count);
  ASSERT_EQ(Le32(blob, 16), count);
  std::size_t offset = 20;
  // Full speed comes first in the blob, then high speed; only the endpoints' packet size differs
  // between them.
  for (const std::uint16_t packet : {64, 1024}) {
    const auto descriptors = Split(blob, offset, count);
    ASSERT_EQ(descriptors.size(), count);
    // The fifth byte is the number of endpoints, which is the count less the interface and HID
    // descriptors: 4 - 2 = 2 with an OUT endpoint. The closing 1 is the index of the interface's
    // name string.
    EXPECT_EQ(descriptors[0], (std::vector<std::uint8_t>{
                                  9, 4, 0, 0, static_cast<std::uint8_t>(count - 2), 3, 0, 0, 1}));
    EXPECT_EQ(descriptors[1], HidClassDescriptor(34));
    for (std::uint32_t e = 2; e < count; ++e) {
      ASSERT_EQ(descriptors[e].size(), 7U);
      EXPECT_EQ(descriptors[e][2], e == 2 ? kInterruptInAddress : kInterruptOutAddress);
      EXPECT_EQ(descriptors[e][3], 3);  // interrupt
      // Low byte first: 1024 is stored as 0x00, 0x04.
      EXPECT_EQ(descriptors[e][4] | descriptors[e][5] << 8, packet);
    }
  }
  EXPECT_EQ(offset, blob.size());
}

INSTANTIATE_TEST_SUITE_P(OutEndpoint, FfsDescriptors, ::testing::Bool());

// The length 0x0122 has two different bytes, so swapping them would fail. The first 0x22 is the
// report descriptor's type, the second the low byte of the length.
TEST(HidClassDescriptor, IsNineBytesNamingTheReportDescriptor) {
  EXPECT_EQ(HidClassDescriptor(0x0122),
            (std::vector<std::uint8_t>{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x22, 0x01}));
}

TEST(FfsStrings, CoverTheInterfaceNameInOneLanguage) {
  const auto blob = FfsStringsBlob({.interface_name = "Brindle HID"});
  // Four header words, a two-byte language code, then 11 characters and their terminating zero: 30
  // bytes.
  ASSERT_EQ(blob.size(), 16U + 2 + 12);
  EXPECT_EQ(Le32(blob, 0), 2U);
  EXPECT_EQ(Le32(blob, 4), blob.size());
  EXPECT_EQ(Le32(blob, 8), 1U);
  EXPECT_EQ(Le32(blob, 12), 1U);
  EXPECT_EQ(blob[16] | blob[17] << 8, 0x0409);
  // Stops one byte short of the end to leave out the terminator, which the next line checks.
  EXPECT_EQ(std::string(blob.begin() + 18, blob.end() - 1), "Brindle HID");
  EXPECT_EQ(blob.back(), 0);
}

}  // namespace
}  // namespace brindle
