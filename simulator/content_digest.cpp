/*
 * Wraps a heap-allocated XXH3 streaming state in a move-only owner, while Of hashes a single
 * buffer with no state object at all.
 */
#include "simulator/content_digest.h"

#include <xxhash.h>

#include <new>

namespace brindle {

ContentDigest::ContentDigest() : state_(XXH3_createState()) {
  if (!state_) throw std::bad_alloc();
  XXH3_64bits_reset(state_.get());
}

ContentDigest::~ContentDigest() = default;
// A moved-from digest has a null state_; assign to it before using it again.
ContentDigest::ContentDigest(ContentDigest&& other) noexcept = default;
ContentDigest& ContentDigest::operator=(ContentDigest&& other) noexcept = default;

void ContentDigest::Add(std::span<const std::uint8_t> bytes) {
  XXH3_64bits_update(state_.get(), bytes.data(), bytes.size());
}

std::uint64_t ContentDigest::value() const {
  // Reading leaves the state as it was, so Add may go on afterwards.
  return XXH3_64bits_digest(state_.get());
}

std::uint64_t ContentDigest::Of(std::span<const std::uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

void ContentDigest::FreeState::operator()(XXH3_state_s* state) const {
  XXH3_freeState(state);
}

}  // namespace brindle
