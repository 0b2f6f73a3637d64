// Report lengths from a HID report descriptor, counted the way the platform's HID
// capabilities count them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace brindle {

// The longest report of each kind in bytes, report ID byte included (it is counted even when
// the descriptor uses no report IDs); 0 when the descriptor declares no report of that kind.
struct ReportLengths {
  std::uint16_t input = 0;
  std::uint16_t output = 0;
  std::uint16_t feature = 0;
};

// Walks the descriptor's items (short and long); nothing when it is malformed: a truncated
// item, report ID 0, a Pop without a Push, too deep a Push, or a report longer than 65535
// bytes.
std::optional<ReportLengths> ParseReportLengths(std::span<const std::uint8_t> descriptor);

}  // namespace brindle
