/*
 * Produces SHA-256 digests as lower-case hex, for a buffer, for a stream fed in pieces, or for the
 * configuration block built from a text image. The buffer and stream forms both format through
 * Hex, so equal bytes give equal strings either way.
 */
#include "line/sha256.h"

#include "engine/config_block.h"
#include "engine/image_choices.h"

namespace brindle::line {

namespace {

std::string Hex(const std::optional<platform::Sha256Digest>& digest) {
  if (!digest) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{2} * digest->size());
  for (const std::uint8_t byte : *digest) {
    // High half first: 0x3A gives "3a".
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

std::string WrittenSha256(std::span<const std::uint8_t> file, std::string_view type,
                          const std::string& file_sha256) {
  const ImageChoice* choice = ImageChoiceNamed(type);
  // An unknown type is treated like a binary.
  if (choice == nullptr || !choice->configuration) return file_sha256;
  ConfigBlock block;
  block.BuildFromText(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  return Sha256Hex(block.Bytes());
}

std::string Sha256Stream::Finish() {
  return Hex(digest_.Finish());
}

}  // namespace brindle::line
