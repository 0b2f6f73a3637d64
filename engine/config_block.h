// The 256-byte software configuration block built from a text file of hex values.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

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
  // A place in the text file, both counted from 1; a line longer than the read limit is
  // still one line here, so the column goes past the limit.
  struct Position {
    int line = 0;
    int column = 0;
  };

  // Why the parse ended.
  enum class Stop {
    EndOfText,      // every line was read
    LineEnd,        // a line (or a piece of a long line) ended where a value should start
    SpaceNotValue,  // a space stood where a value should start
    NotHexDigits,   // the characters there are not two hex digits
  };

  struct BuildResult {
    bool opened = false;
    int open_error = 0;  // errno when not opened
    int count = 0;       // values read, also those beyond the 256 that fit
    Stop stop = Stop::EndOfText;
    Position stopped_at;    // where the parse ended; the line after the last at end of text
    Position first_excess;  // the 257th value; line 0 when there is none
    // Lines with text after their 16th value, which the parse passed over.
    std::vector<int> ignored_tail_lines;
  };

  // Parses the text file into the block. When it cannot be opened (a directory counts as
  // unopenable) the block is left as it was. When exactly 256 values were read, bytes 0..1 get the
  // checksum of bytes 2..255.
  BuildResult Build(const std::filesystem::path& path);

  // The same parse over text already in memory.
  BuildResult BuildFromText(std::string_view text);

  const std::array<std::uint8_t, kConfigBlockSize>& Bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kConfigBlockSize> bytes_{};
};

}  // namespace brindle
