// Random bytes from the system's generator, fit for identifiers no one may guess or repeat.
#pragma once

#include <cstdint>
#include <span>

namespace brindle::platform {

// Fills `out`; false when the system's generator failed.
bool FillRandom(std::span<std::uint8_t> out);

}  // namespace brindle::platform
