#include "engine/config_block.h"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>

namespace brindle {

namespace {

constexpr int kValuesPerLine = 16;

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
  int column;  // of the chunk's first character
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
  for (std::size_t j = 0; j < kValuesPerLine; ++j) {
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
    if (j + 1 == static_cast<std::size_t>(kValuesPerLine)) {
      const char after = At(line, 3 * j + 2);
      auto& ignored = result.ignored_tail_lines;
      if (after != '\n' && after != '\0' && (ignored.empty() || ignored.back() != chunk.line)) {
        ignored.push_back(chunk.line);
      }
    }
    if (At(line, 3 * j + 2) != ' ') break;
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
  bool stopped = false;
  for (std::string chunk = ReadChunk(in); !chunk.empty(); chunk = ReadChunk(in)) {
    if (!ParseLine(Chunk{chunk, line, column}, block, result)) {
      stopped = true;
      break;
    }
    // A long line goes on in the next chunk; its columns keep counting.
    if (chunk.back() == '\n') {
      ++line;
      column = 1;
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

ConfigBlock::BuildResult ConfigBlock::Build(const std::filesystem::path& path) {
  // A directory opens as a stream on Linux and would read as an empty file.
  BuildResult unopened;
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    unopened.open_error = EISDIR;
    return unopened;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    unopened.open_error = errno;
    return unopened;
  }
  return Parse(in, bytes_);
}

ConfigBlock::BuildResult ConfigBlock::BuildFromText(std::string_view text) {
  std::istringstream in{std::string(text)};
  return Parse(in, bytes_);
}

}  // namespace brindle
