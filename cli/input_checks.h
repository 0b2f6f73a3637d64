// What the command line checks in its arguments while it reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindle::cli {

// A vendor or product ID: one to four hex digits, with an optional "0x"; nothing else.
std::optional<std::uint16_t> ParseStrictHexId(std::string_view text);

}  // namespace brindle::cli
