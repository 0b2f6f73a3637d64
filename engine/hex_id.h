// Vendor and product IDs as the operator types them.
#pragma once

#include <cstdint>
#include <string_view>

namespace brindle {

// The value of the longest run of hex digits at the very start of `text`: 0 when there is
// none (so "0x7A3E", " 7A3E" and "" give 0), 0xFFFFFFFF when it does not fit in 32 bits.
std::uint32_t ParseHexId(std::string_view text);

}  // namespace brindle
