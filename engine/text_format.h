// printf-style formatting into a string, for the device layer's messages.
#pragma once

#include <cstdio>
#include <string>

namespace brindle {

// Longer results are cut; the messages it makes are a line or two.
template <class... Args>
std::string FormatText(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace brindle
