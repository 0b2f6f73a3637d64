// A 64-bit digest (XXH3) of bytes that arrive in pieces, for telling whether a device
// received exactly a file's bytes without keeping either in memory. Fast enough to sit in a
// virtual device's path at a small fraction of what the job itself costs per block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct XXH3_state_s;

namespace brindle {

class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(ContentDigest&& other) noexcept;
  ContentDigest& operator=(ContentDigest&& other) noexcept;
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  void Add(std::span<const std::uint8_t> bytes);
  std::uint64_t value() const;

  // The digest of `bytes` given at once; the same as adding them in any pieces.
  static std::uint64_t Of(std::span<const std::uint8_t> bytes);

 private:
  struct FreeState {
    void operator()(XXH3_state_s* state) const;
  };
  std::unique_ptr<XXH3_state_s, FreeState> state_;
};

}  // namespace brindle
