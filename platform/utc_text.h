// Times as records carry them.
#pragma once

#include <chrono>
#include <string>

namespace brindle::platform {

// "2026-12-15T07:01:02.345Z": UTC to the millisecond, fixed width so that text order is time
// order.
std::string UtcText(std::chrono::system_clock::time_point time);

}  // namespace brindle::platform
