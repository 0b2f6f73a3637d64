/*
 * Builds the two binary blobs that FunctionFS expects for a HID function: the descriptors for full
 * and high speed, and the strings. Each blob is appended to a byte vector in little-endian order,
 * with zeros standing in for the lengths and counts that are known only later and are then
 * overwritten in place. The layout decides whether there is an interrupt OUT endpoint besides the
 * IN one, and PutSpeed's return value keeps the descriptor counts in step with that.
 */
#include "simulator/usb/ffs_descriptors.h"

#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

namespace brindle {

namespace {

constexpr std::uint8_t kHidClass = 0x03;
constexpr std::uint16_t kHidVersion = 0x0111;
constexpr std::uint16_t kEnglishUs = 0x0409;

void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Overwrites four bytes that must already exist; the vector does not grow here.
void SetLe32(std::vector<std::uint8_t>& out, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint16_t max_packet,
                 std::uint8_t interval) {
  out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_INT});
  PutLe16(out, max_packet);
  out.push_back(interval);
}

// One speed's descriptors: interface, HID, endpoints. Full speed moves at most 64 bytes per
// interrupt packet, every 1 ms; high speed 1024 bytes, every 1 ms (2^(4-1) microframes).
int PutSpeed(std::vector<std::uint8_t>& out, const HidFunctionLayout& layout, bool high) {
  const std::uint8_t endpoints = layout.out_endpoint ? 2 : 1;
  // The final 1 is the interface's string index, which refers to the one string FfsStringsBlob
  // supplies.
  out.insert(out.end(),
             {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, endpoints, kHidClass, 0, 0, 1});
  const auto hid = HidClassDescriptor(layout.report_descriptor_length);
  out.insert(out.end(), hid.begin(), hid.end());
  const std::uint16_t packet = high ? 1024 : 64;
  const std::uint8_t interval = high ? 4 : 1;
  PutEndpoint(out, kInterruptInAddress, packet, interval);
  if (layout.out_endpoint) PutEndpoint(out, kInterruptOutAddress, packet, interval);
  // Interface and HID descriptor plus the endpoints: 4 with an OUT endpoint, 3 without.
  return 2 + endpoints;
}

}  // namespace

std::vector<std::uint8_t> HidClassDescriptor(std::uint16_t report_descriptor_length) {
  // Exactly nine bytes: FunctionFS refuses a class descriptor of any other length here.
  std::vector<std::uint8_t> hid = {9, kHidDescriptorType};
  PutLe16(hid, kHidVersion);
  hid.insert(hid.end(), {0, 1, kReportDescriptorType});
  PutLe16(hid, report_descriptor_length);
  return hid;
}

std::vector<std::uint8_t> FfsDescriptorsBlob(const HidFunctionLayout& layout) {
  std::vector<std::uint8_t> blob;
  PutLe32(blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  PutLe32(blob, 0);  // total length, set below
  PutLe32(blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  const std::size_t counts = blob.size();
  PutLe32(blob, 0);
  PutLe32(blob, 0);
  // PutSpeed runs first, as an argument, and appends its descriptors; only then is the count
  // stored at offset 12, or 16 for high speed. Full speed must come first, matching the order of
  // the counts.
  SetLe32(blob, counts, static_cast<std::uint32_t>(PutSpeed(blob, layout, false)));
  SetLe32(blob, counts + 4, static_cast<std::uint32_t>(PutSpeed(blob, layout, true)));
  SetLe32(blob, 4, static_cast<std::uint32_t>(blob.size()));
  return blob;
}

std::vector<std::uint8_t> FfsStringsBlob(const HidFunctionLayout& layout) {
  std::vector<std::uint8_t> blob;
  PutLe32(blob, FUNCTIONFS_STRINGS_MAGIC);
  PutLe32(blob, 0);  // total length, set below
  PutLe32(blob, 1);  // strings per language
  PutLe32(blob, 1);  // languages
  PutLe16(blob, kEnglishUs);
  // The string needs its closing zero, which the total includes: a five-letter name gives 16 + 2 +
  // 5 + 1 = 24 bytes.
  blob.insert(blob.end(), layout.interface_name.begin(), layout.interface_name.end());
  blob.push_back(0);
  SetLe32(blob, 4, static_cast<std::uint32_t>(blob.size()));
  return blob;
}

}  // namespace brindle
