#include "engine/config_block.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>

#include "platform/readable_file.h"

namespace brindle {

namespace {

// Reads an open file as a stream, so that the text is never held whole.
class FileStreamBuf : public std::streambuf {
 public:
  FileStreamBuf(platform::ReadableFile& file, ImageReadSink* read_sink)
      : file_(file), read_sink_(read_sink) {}

 protected:
  int_type underflow() override {
    const std::ptrdiff_t n = file_.Read(buffer_);
    // A read error ends the text, as it ends a file stream.
    if (n <= 0) return traits_type::eof();
    const auto got = static_cast<std::size_t>(n);
    if (read_sink_ != nullptr) read_sink_->Read(std::span(buffer_).first(got));
    char* text = reinterpret_cast<char*>(buffer_.data());
    setg(text, text, text + got);
    return traits_type::to_int_type(text[0]);
  }

 private:
  platform::ReadableFile& file_;
  ImageReadSink* read_sink_;
  std::array<std::uint8_t, 4096> buffer_{};
};

// Next piece of a line: up to kConfigLineChunk characters, the line end included when it
// fits. Empty at end of input. The file is read as text, so CR LF counts as one '\n' and
// files with either line end split alike.
std::string ReadChunk(std::istream& in) {
  std::string chunk;
  char c;
  while (chunk.size() < kConfigLineChunk && in.get(c)) {
    if (c == '\r' && in.peek() == '\n') in.get(c);
    chunk.push_back(c);
    if (c == '\n') break;
  }
  return chunk;
}

int HexDigit(char c) {
  const auto uc = static_cast<unsigned char>(c);
  if (!std::isxdigit(uc)) return -1;
  return std::isdigit(uc) ? uc - '0' : std::tolower(uc) - 'a' + 10;
}

// Character at `pos`, or NUL past the end, the way a C string reads.
char At(const std::string& s, std::size_t pos) {
  return pos < s.size() ? s[pos] : '\0';
}

// One piece of a line as the parse sees it, with where it sits in the file.
struct Chunk {
  const std::string& text;
  int line;
  int column;         // of the chunk's first character
  int values_before;  // read on the same line in its earlier pieces
  bool line_goes_on;  // another piece of the same line follows
};

ConfigBlock::Stop StopAt(char c) {
  if (c == '\n' || c == '\0') return ConfigBlock::Stop::LineEnd;
  if (c == ' ') return ConfigBlock::Stop::SpaceNotValue;
  return ConfigBlock::Stop::NotHexDigits;
}

// Answers false when the whole parse ends in this chunk.
bool ParseLine(const Chunk& chunk, std::array<std::uint8_t, kConfigBlockSize>& block,
               ConfigBlock::BuildResult& result) {
  const std::string& line = chunk.text;
  for (std::size_t j = 0; j < kConfigValuesPerLine; ++j) {
    const ConfigBlock::Position here{chunk.line, chunk.column + static_cast<int>(3 * j)};
    const int high = HexDigit(At(line, 3 * j));
    const int low = HexDigit(At(line, 3 * j + 1));
    if (high < 0 || low < 0) {
      // A lone digit, even before a line end, is "not two hex digits".
      result.stop = high < 0 ? StopAt(At(line, 3 * j)) : ConfigBlock::Stop::NotHexDigits;
      result.stopped_at = here;
      return false;
    }
    if (result.count < static_cast<int>(kConfigBlockSize)) {
      block[static_cast<std::size_t>(result.count)] = static_cast<std::uint8_t>(high * 16 + low);
    } else if (result.count == static_cast<int>(kConfigBlockSize)) {
      result.first_excess = here;
    }
    ++result.count;
    if (j + 1 == static_cast<std::size_t>(kConfigValuesPerLine)) {
      const char after = At(line, 3 * j + 2);
      auto& ignored = result.ignored_tail_lines;
      if (after != '\n' && after != '\0' && (ignored.empty() || ignored.back() != chunk.line)) {
        ignored.push_back(chunk.line);
      }
    }
    const std::size_t separator = 3 * j + 2;
    if (At(line, separator) == ' ') continue;
    // Anything but a space or the line end leaves the rest of the line unread, which a file
    // with tabs between its values would never show otherwise.
    if (j + 1 < static_cast<std::size_t>(kConfigValuesPerLine) && separator < line.size() &&
        line[separator] != '\n') {
      result.cut_lines.push_back(
          {.at = {chunk.line, chunk.column + static_cast<int>(separator)},
           .separator = line[separator],
           .value = chunk.values_before + static_cast<int>(j) + 1,
           .read_on_from = chunk.line_goes_on ? chunk.column + static_cast<int>(line.size()) : 0});
    }
    break;
  }
  return true;
}

ConfigBlock::BuildResult Parse(std::istream& in,
                               std::array<std::uint8_t, kConfigBlockSize>& block) {
  block.fill(0xFF);
  ConfigBlock::BuildResult result;
  result.opened = true;
  int line = 1;
  int column = 1;
  int line_values = 0;
  bool stopped = false;
  for (std::string chunk = ReadChunk(in); !chunk.empty(); chunk = ReadChunk(in)) {
    // Peeking only looks at what the next ReadChunk reads anyway.
    const bool goes_on = chunk.back() != '\n' && in.peek() != std::istream::traits_type::eof();
    const int count_before = result.count;
    if (!ParseLine(Chunk{chunk, line, column, line_values, goes_on}, block, result)) {
      stopped = true;
      break;
    }
    line_values += result.count - count_before;
    if (!goes_on && line_values < kConfigValuesPerLine && result.first_short_line.line == 0) {
      result.first_short_line = {.line = line, .values = line_values};
    }
    // A long line goes on in the next chunk; its columns keep counting.
    if (chunk.back() == '\n') {
      ++line;
      column = 1;
      line_values = 0;
    } else {
      column += static_cast<int>(chunk.size());
    }
  }
  if (!stopped) {
    result.stop = ConfigBlock::Stop::EndOfText;
    result.stopped_at = {column == 1 ? line : line + 1, 1};
  }
  if (result.count == kConfigValueCount) {
    const std::uint16_t sum = InternetChecksum(std::span(block).subspan(2));
    block[0] = static_cast<std::uint8_t>(sum & 0xFF);
    block[1] = static_cast<std::uint8_t>(sum >> 8);
  }
  return result;
}

}  // namespace

std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] | (bytes[i + 1] << 8));
  }
  std::uint32_t s = (sum & 0xFFFF) + (sum >> 16);
  s += s >> 16;
  return static_cast<std::uint16_t>(~s & 0xFFFF);
}

ConfigBlock::BuildResult ConfigBlock::Build(const std::filesystem::path& path,
                                            ImageReadSink* read_sink) {
  BuildResult unopened;
  auto file = platform::ReadableFile::Open(path, &unopened.open_error);
  if (!file) return unopened;
  FileStreamBuf buffer(*file, read_sink);
  std::istream in(&buffer);
  return Parse(in, bytes_);
}

namespace {

// Reads text in place: an image checked for being configuration text may be 64 MiB, and a
// copy of it would double the command line's memory for a moment.
class TextBuffer final : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    // Only ever read: the get area never writes through these pointers.
    char* begin = const_cast<char*>(text.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

ConfigBlock::BuildResult ConfigBlock::BuildFromText(std::string_view text) {
  TextBuffer buffer(text);
  std::istream in(&buffer);
  return Parse(in, bytes_);
}

std::string ConfigBlock::OpenErrorText(int open_error) {
  return platform::ErrorText(open_error);
}

}  // namespace brindle
