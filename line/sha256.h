// The SHA-256 of an image, so that a record names exactly which bytes went out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/sha256.h"

namespace brindle::line {

// Lower-case hex.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// The digest of what a device receives from `file` sent as `type` ("kvm", "bootloader",
// "config"): the bytes themselves, or the configuration block built from them as a job builds
// it. `file_sha256` is the file's own digest, reused for a binary.
std::string WrittenSha256(std::span<const std::uint8_t> file, std::string_view type,
                          const std::string& file_sha256);

// The same digest over bytes that come in pieces, as a file is streamed.
class Sha256Stream {
 public:
  void Add(std::span<const std::uint8_t> bytes) { digest_.Add(bytes); }
  // Lower-case hex of everything added; the stream is spent after.
  std::string Finish();

 private:
  platform::Sha256 digest_;
};

}  // namespace brindle::line
