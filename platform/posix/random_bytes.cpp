#include "platform/random_bytes.h"

#include <openssl/rand.h>

#include <climits>

namespace brindle::platform {

bool FillRandom(std::span<std::uint8_t> out) {
  return out.size() <= INT_MAX && RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

}  // namespace brindle::platform
