// What a FunctionFS function writes to its ep0 before it can be bound: the descriptors of one
// HID interface at full and high speed, and the strings they name. Built as plain bytes so
// that their layout can be checked without a kernel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brindle {

struct HidFunctionLayout {
  std::uint16_t report_descriptor_length = 0;
  bool out_endpoint = false;  // an interrupt OUT endpoint beside the interrupt IN one
  std::string interface_name;
};

// Endpoint addresses as declared; FunctionFS names their files ep1, ep2 in this order.
inline constexpr std::uint8_t kInterruptInAddress = 0x81;
inline constexpr std::uint8_t kInterruptOutAddress = 0x02;
// Class descriptor types, as the HID interface declares them and the host asks for them.
inline constexpr std::uint8_t kHidDescriptorType = 0x21;
inline constexpr std::uint8_t kReportDescriptorType = 0x22;

// The descriptors blob (FunctionFS v2 format) for both speeds.
std::vector<std::uint8_t> FfsDescriptorsBlob(const HidFunctionLayout& layout);
// The strings blob: the interface name in US English, string index 1.
std::vector<std::uint8_t> FfsStringsBlob(const HidFunctionLayout& layout);
// The HID class descriptor (type 0x21) that the host also asks for on ep0.
std::vector<std::uint8_t> HidClassDescriptor(std::uint16_t report_descriptor_length);

}  // namespace brindle
