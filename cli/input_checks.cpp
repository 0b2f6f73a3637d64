/*
 * Strips a leading 0x only when something follows it; ParseHexDigits reads the rest, so 0x1a
 * becomes 1a.
 */
#include "cli/input_checks.h"

#include "engine/hex_id.h"

namespace brindle::cli {

std::optional<std::uint16_t> ParseStrictHexId(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  return ParseHexDigits<std::uint16_t>(text);
}

}  // namespace brindle::cli
