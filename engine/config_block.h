// The 256-byte software configuration block built from a text file of hex values.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace brindle {

inline constexpr std::size_t kConfigBlockSize = 256;
inline constexpr int kConfigValueCount = 256;
// Longest piece of a line taken at once, line end included; longer lines are split.
inline constexpr std::size_t kConfigLineChunk = 127;

// Ones' complement sum of little-endian 16-bit words, complemented (RFC 1071 over the bytes
// as stored). `bytes` has an even length.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes);

class ConfigBlock {
 public:
  struct BuildResult {
    bool opened = false;
    int count = 0;  // values read, also those beyond the 256 that fit
  };

  // Parses the text file into the block. When it cannot be opened the block is left as it
  // was. When exactly 256 values were read, bytes 0..1 get the checksum of bytes 2..255.
  BuildResult Build(const std::filesystem::path& path);

  // The same parse over text already in memory.
  BuildResult BuildFromText(std::string_view text);

  const std::array<std::uint8_t, kConfigBlockSize>& Bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kConfigBlockSize> bytes_{};
};

}  // namespace brindle
