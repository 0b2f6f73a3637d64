// The HID report descriptor the uhid device declares: vendor-defined page, report ID 1,
// a 1029-byte output report (command) and a 7-byte input report (status).
#pragma once

#include <cstdint>
#include <span>

namespace brindle {

std::span<const std::uint8_t> BrindleReportDescriptor();

}  // namespace brindle
