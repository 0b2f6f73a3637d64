#include "line/sha256.h"

namespace brindle::line {

namespace {

std::string Hex(const std::optional<platform::Sha256Digest>& digest) {
  if (!digest) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{2} * digest->size());
  for (const std::uint8_t byte : *digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

}  // namespace

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  // One Add of the whole buffer: hashed where it lies, never copied.
  platform::Sha256 digest;
  digest.Add(bytes);
  return Hex(digest.Finish());
}

std::string Sha256Stream::Finish() {
  return Hex(digest_.Finish());
}

}  // namespace brindle::line
