#include "engine/config_block.h"

#include <cctype>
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

enum class LineEnd { NextLine, StopParse };

LineEnd ParseLine(const std::string& line, std::array<std::uint8_t, kConfigBlockSize>& block,
                  int& count) {
  for (std::size_t j = 0; j < kValuesPerLine; ++j) {
    const int high = HexDigit(At(line, 3 * j));
    const int low = HexDigit(At(line, 3 * j + 1));
    if (high < 0 || low < 0) return LineEnd::StopParse;
    if (count < static_cast<int>(kConfigBlockSize)) {
      block[static_cast<std::size_t>(count)] = static_cast<std::uint8_t>(high * 16 + low);
    }
    ++count;
    if (At(line, 3 * j + 2) != ' ') break;
  }
  return LineEnd::NextLine;
}

ConfigBlock::BuildResult Parse(std::istream& in,
                               std::array<std::uint8_t, kConfigBlockSize>& block) {
  block.fill(0xFF);
  ConfigBlock::BuildResult result{.opened = true, .count = 0};
  for (std::string chunk = ReadChunk(in); !chunk.empty(); chunk = ReadChunk(in)) {
    if (ParseLine(chunk, block, result.count) == LineEnd::StopParse) break;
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
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return {};
  return Parse(in, bytes_);
}

ConfigBlock::BuildResult ConfigBlock::BuildFromText(std::string_view text) {
  std::istringstream in{std::string(text)};
  return Parse(in, bytes_);
}

}  // namespace brindle
