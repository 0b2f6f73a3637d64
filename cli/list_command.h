// `list`: every HID interface, and whether this user can open it.
#pragma once

#include <cstdio>
#include <string>

#include "service/device_listing.h"

namespace brindle::cli {

// Writes the table to `out`; answers an exit code. `quirks_parameter` is usbhid's quirks
// module parameter, read to tell which way output reports go.
int RunList(std::FILE* out, const std::string& quirks_parameter = kOutputRulesSource);

// `list --json`: one "device" object per interface, with where its output reports go
// ("output": "control", "interrupt_out" or "unknown").
int RunListJson(std::FILE* out, const std::string& quirks_parameter = kOutputRulesSource);

}  // namespace brindle::cli
