// The 256-byte software configuration block built from a text file of hex values.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/image_source.h"
#include "platform/readable_file.h"

namespace brindle {

inline constexpr std::size_t kConfigBlockSize = 256;
inline constexpr int kConfigValueCount = 256;
// Longest piece of a line taken at once, line end included; longer lines are split.
inline constexpr std::size_t kConfigLineChunk = 127;
inline constexpr int kConfigValuesPerLine = 16;
// BuildResult::open_error of a path that is no regular file and no directory (a FIFO, a
// device, a socket): reading it could wait for a writer or never end. open() itself answers
// ENXIO for a socket, so the one value covers them all.
inline constexpr int kConfigNotRegularFile = platform::kNotRegularFile;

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

    // A line the parse read to its end, with the values it held in all its pieces.
    struct LineValues {
      int line = 0;
      int values = 0;
    };
    // The first line read to its end with fewer than 16 values; line 0 when there is none.
    // The line the parse stopped on is not counted: stopped_at names it already.
    LineValues first_short_line;

    // A line whose reading ended before its 16th value at a character that is neither a space
    // nor the line end, such as a tab or a comma.
    struct CutLine {
      Position at;           // of that character
      char separator = 0;    // the character
      int value = 0;         // of the line, from 1, that it follows
      int read_on_from = 0;  // column where the next piece of a long line was read; 0 when
                             // nothing more of the line was read
    };
    std::vector<CutLine> cut_lines;
  };

  // Parses the text file into the block. Only a regular file is read, symbolic links followed:
  // a directory fails with EISDIR, anything else with kConfigNotRegularFile, before any read
  // that could block. When it cannot be opened the block is left as it was. When exactly 256
  // values were read, bytes 0..1 get the checksum of bytes 2..255. `read_sink` sees the text
  // as it is read.
  BuildResult Build(const std::filesystem::path& path, ImageReadSink* read_sink = nullptr);

  // The same parse over text already in memory.
  BuildResult BuildFromText(std::string_view text);

  // Why a path could not be opened, from BuildResult::open_error: the system's text, except
  // for kConfigNotRegularFile, whose system text would name a missing device.
  static std::string OpenErrorText(int open_error);

  const std::array<std::uint8_t, kConfigBlockSize>& Bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kConfigBlockSize> bytes_{};
};

}  // namespace brindle
