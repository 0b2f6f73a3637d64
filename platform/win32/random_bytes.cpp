/*
 * Fills the caller's bytes from the system's preferred generator; false when that fails or the
 * span exceeds a ULONG's range.
 */
#include "platform/random_bytes.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>

namespace brindle::platform {

bool FillRandom(std::span<std::uint8_t> out) {
  return out.size() <= ULONG_MAX &&
         BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace brindle::platform
