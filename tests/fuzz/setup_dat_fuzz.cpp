// Fuzz target: any bytes found in the remembered-path file.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ui/last_file_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string path = LastFileMemory::ParseContent(content);
  // A CR is never part of the path, and without a CR LF nothing is remembered.
  if (path.find('\r') != std::string::npos || path.size() > content.size()) std::abort();
  if (content.find("\r\n") == std::string_view::npos && !path.empty()) std::abort();
  return 0;
}
