// The SHA-256 of an image, so that a record names exactly which bytes went out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/sha256.h"

namespace brindle::line {

// Lower-case hex.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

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
