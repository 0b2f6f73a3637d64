// The terminal a command line program may be talking to.
#pragma once

#include <string_view>

namespace brindle::platform {

bool StandardErrorIsTerminal();

// What the terminal's last line gets when the process ends at once: a bar drawn over and
// over is cleared, lines of progress that stay get a line end after them.
enum class LastLine { Clear, Keep };

// Leaves the terminal's last line as `last_line` says (nothing when standard error is no
// terminal), without the C library's buffers: safe where the process is about to end.
void FinishLastLine(LastLine last_line);

}  // namespace brindle::platform
