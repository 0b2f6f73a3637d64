#include "engine/hex_id.h"

#include <charconv>
#include <cstdio>

namespace brindle {

std::uint32_t ParseHexId(std::string_view text) {
  std::uint32_t value = 0;
  // Stops at the first character that is not a hex digit; no prefix, sign or space is taken.
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error == std::errc::result_out_of_range) return 0xFFFFFFFFU;
  return error == std::errc{} ? value : 0;
}

std::string FormatHexId(std::uint32_t id) {
  char text[12];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(id));
  return text;
}

std::string VidPidText(std::uint32_t vendor_id, std::uint32_t product_id) {
  return FormatHexId(vendor_id) + ":" + FormatHexId(product_id);
}

}  // namespace brindle
