// `list`: every hidraw interface, and whether this user can open it.
#pragma once

#include <cstdio>

namespace brindle::cli {

// Writes the table to `out`; answers an exit code.
int RunList(std::FILE* out);

}  // namespace brindle::cli
