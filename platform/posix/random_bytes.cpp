#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace brindle::platform {

bool FillRandom(std::span<std::uint8_t> out) {
  // The kernel's pool; a request may be cut short by a signal or, above 32 MiB, by size.
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace brindle::platform
