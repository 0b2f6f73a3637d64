// The HID report descriptor a Brindle device declares: vendor-defined page, report ID 1, a
// 1029-byte output report (the command) and a 7-byte input report (the status). Every device
// of ours that plays a Brindle device declares these bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/report_protocol.h"

namespace brindle {

namespace report_descriptor_detail {

// Report sizes without the report ID byte, which the kernel adds in front.
inline constexpr std::size_t kOutputDataBytes = kOutputReportSize - 1;
inline constexpr std::size_t kInputDataBytes = kStatusReportSize - 1;
static_assert(kOutputDataBytes == 1029 && kInputDataBytes == 7);

constexpr std::uint8_t Low(std::size_t value) {
  return static_cast<std::uint8_t>(value & 0xFF);
}
constexpr std::uint8_t High(std::size_t value) {
  return static_cast<std::uint8_t>(value >> 8);
}

}  // namespace report_descriptor_detail

// clang-format off
inline constexpr std::array<std::uint8_t, 34> kBrindleReportDescriptor = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor Defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x85, kReportId,   //   Report ID (1)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x09, 0x02,        //   Usage (2)
    0x96, report_descriptor_detail::Low(report_descriptor_detail::kOutputDataBytes),
          report_descriptor_detail::High(report_descriptor_detail::kOutputDataBytes),
                       //   Report Count (1029)
    0x91, 0x02,        //   Output (Data, Var, Abs)
    0x09, 0x03,        //   Usage (3)
    0x96, report_descriptor_detail::Low(report_descriptor_detail::kInputDataBytes),
          report_descriptor_detail::High(report_descriptor_detail::kInputDataBytes),
                       //   Report Count (7)
    0x81, 0x02,        //   Input (Data, Var, Abs)
    0xC0,              // End Collection
};
// clang-format on

}  // namespace brindle
