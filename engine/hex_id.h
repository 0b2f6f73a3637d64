// Vendor and product IDs as the operator types them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/number_text.h"

namespace brindle {

// The value of the longest run of hex digits at the very start of `text`: 0 when there is
// none (so "0x7A3E", " 7A3E" and "" give 0), 0xFFFFFFFF when it does not fit in 32 bits.
std::uint32_t ParseHexId(std::string_view text);

// Exactly one to 2 * sizeof(Unsigned) hex digits and nothing else: no sign, prefix or space.
// Sixteen bits are a USB ID; sysfs and module parameters write thirty-two.
template <typename Unsigned>
std::optional<Unsigned> ParseHexDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > 2 * sizeof(Unsigned)) return std::nullopt;
  return ParseWholeNumber<Unsigned>(digits, 16);
}

// Four upper-case hex digits, as IDs are shown and typed by default ("7A3E").
std::string FormatHexId(std::uint32_t id);

// "7A3E:5C21": a device's IDs as every message and record names them.
std::string VidPidText(std::uint32_t vendor_id, std::uint32_t product_id);

}  // namespace brindle
