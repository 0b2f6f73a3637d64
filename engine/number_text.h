// Numbers typed as text: the whole text must be the number, in the given base, with no sign,
// space or prefix that std::from_chars would not take.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace brindle {

template <typename Integer>
std::optional<Integer> ParseWholeNumber(std::string_view text, int base = 10) {
  Integer value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

}  // namespace brindle
