// SHA-256 from a library the system keeps: nettle on Linux, CNG on Windows.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace brindle::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of bytes that may come in pieces; one Add of a whole buffer hashes it in place.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(std::span<const std::uint8_t> bytes);
  // The digest of everything added; nothing when the system failed to compute it. Spent after.
  std::optional<Sha256Digest> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brindle::platform
