/*
 * Checks whether standard error is a terminal and, if so, finishes its last line.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace brindle::platform {

bool StandardErrorIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void FinishLastLine(LastLine last_line) {
  if (!StandardErrorIsTerminal()) return;
  if (last_line == LastLine::Clear) {
    // Returns to column one and erases to the line's end; the string's closing zero is not sent.
    static constexpr char kClearLine[] = "\r\033[K";
    [[maybe_unused]] const auto written = write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
  } else {
    [[maybe_unused]] const auto written = write(STDERR_FILENO, "\n", 1);
  }
}

}  // namespace brindle::platform
