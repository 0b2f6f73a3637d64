#include "engine/hex_id.h"

#include <cctype>

namespace brindle {

std::uint32_t ParseHexId(std::string_view text) {
  std::uint64_t value = 0;
  for (char c : text) {
    const auto uc = static_cast<unsigned char>(c);
    if (!std::isxdigit(uc)) break;
    const int digit = std::isdigit(uc) ? uc - '0' : std::tolower(uc) - 'a' + 10;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFULL) return 0xFFFFFFFFU;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace brindle
