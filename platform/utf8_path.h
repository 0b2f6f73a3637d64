// Paths from and to the UTF-8 text every room holds them in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::platform {

// On Windows a path made from plain char text is read through the C runtime's code page
// (MinGW's cannot be UTF-8): a name beyond ASCII would name another file. From char8_t it is
// read as UTF-8 on every system.
inline std::filesystem::path PathOfUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The UTF-8 text of a path; on Windows `string()` would give it in the C runtime's code page.
inline std::string Utf8OfPath(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

}  // namespace brindle::platform
