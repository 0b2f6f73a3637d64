// The SHA-256 of an image, so that a record names exactly which bytes went out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace brindle::line {

// Lower-case hex.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// The same digest over bytes that come in pieces, as a file is streamed.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(std::span<const std::uint8_t> bytes);
  // Lower-case hex of everything added; the stream is spent after.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brindle::line
