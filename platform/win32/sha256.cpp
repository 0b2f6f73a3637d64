#include "platform/sha256.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <climits>

namespace brindle::platform {

// CNG's hash object; a failure at any step spoils the digest, as with OpenSSL.
struct Sha256::State {
  State() {
    ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0 &&
         BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  }
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::Add(std::span<const std::uint8_t> bytes) {
  // CNG takes at most a ULONG's worth at a time.
  while (state_->ok && !bytes.empty()) {
    const auto piece = bytes.first(std::min<std::size_t>(bytes.size(), ULONG_MAX));
    state_->ok = BCryptHashData(state_->hash, const_cast<PUCHAR>(piece.data()),
                                static_cast<ULONG>(piece.size()), 0) >= 0;
    bytes = bytes.subspan(piece.size());
  }
}

std::optional<Sha256Digest> Sha256::Finish() {
  Sha256Digest digest{};
  const bool ok = state_->ok && BCryptFinishHash(state_->hash, digest.data(),
                                                 static_cast<ULONG>(digest.size()), 0) >= 0;
  state_->ok = false;
  if (!ok) return std::nullopt;
  return digest;
}

}  // namespace brindle::platform
