// What reading a file means on every system: the one loop that reads a file whole, finding a
// file among others by its identity, and the words for errors. Opening, looking at a path and
// the single reads are each system's own.
#include "platform/readable_file.h"

#include <array>
#include <cstring>

namespace brindle::platform {

std::string ErrorText(int error) {
  if (error == kNotRegularFile) return "not a regular file";
  return std::strerror(error);
}

std::optional<std::filesystem::path> SameFileAmong(
    const FileStamp& file, const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    const auto info = LookAt(candidate);
    if (info && info->stamp.SameFile(file)) return candidate;
  }
  return std::nullopt;
}

bool ReadableFile::ReadToEnd(std::vector<std::uint8_t>& bytes) {
  bytes.resize(static_cast<std::size_t>(opened_.size));
  std::size_t got = 0;
  std::array<std::uint8_t, 4096> more{};
  for (;;) {
    // Past the size it had: a file that grows meanwhile is read to its end.
    const bool full = got == bytes.size();
    const std::ptrdiff_t n = full ? Read(more) : Read(std::span(bytes).subspan(got));
    if (n < 0) return false;
    if (n == 0) break;
    if (full) bytes.insert(bytes.end(), more.begin(), more.begin() + n);
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return true;
}

}  // namespace brindle::platform
