// Times as records carry them.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace brindle::platform {

// "2026-12-15T07:01:02.345Z": UTC to the millisecond, fixed width so that text order is time
// order.
std::string UtcText(std::chrono::system_clock::time_point time);

// The calendar of `seconds` in UTC, and in the local time zone, safe from any thread.
std::tm UtcFields(std::time_t seconds);
std::tm LocalFields(std::time_t seconds);
// The seconds of UTC calendar fields, out-of-range ones carried over as mktime does.
std::time_t SecondsOfUtcFields(std::tm fields);

// The IANA name of this process's time zone ("Europe/Berlin"), from TZ or the system's zone;
// empty when it has none a server would know (TZ="XST-2", or a system without IANA names).
std::string LocalZoneName();

}  // namespace brindle::platform
