/*
 * Hashes with nettle, whose context stays inside State so that the header needs none of its types.
 */
#include "platform/sha256.h"

#include <nettle/sha2.h>

namespace brindle::platform {

struct Sha256::State {
  sha256_ctx context{};
  bool ok = true;
  State() { sha256_init(&context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::Add(std::span<const std::uint8_t> bytes) {
  if (state_->ok) sha256_update(&state_->context, bytes.size(), bytes.data());
}

std::optional<Sha256Digest> Sha256::Finish() {
  if (!state_->ok) return std::nullopt;
  // nettle resets the context after a digest, so a second Finish would give the hash of no bytes;
  // with `ok` cleared it answers nothing.
  state_->ok = false;
  Sha256Digest digest{};
  sha256_digest(&state_->context, digest.size(), digest.data());
  return digest;
}

}  // namespace brindle::platform
