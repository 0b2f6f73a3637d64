#include "platform/terminal.h"

#include <windows.h>

namespace brindle::platform {

namespace {

// A console that draws the progress line's escapes. Standard error redirected to a file or a
// pipe is none; nor is a console too old for VT sequences, which then gets plain lines.
bool DrawsEscapes() {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) {
    return false;
  }
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void WriteToError(const char* text, DWORD length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, length, &written, nullptr);
}

}  // namespace

bool StandardErrorIsTerminal() {
  static const bool draws = DrawsEscapes();
  return draws;
}

void FinishLastLine(LastLine last_line) {
  if (!StandardErrorIsTerminal()) return;
  if (last_line == LastLine::Clear) {
    static constexpr char kClearLine[] = "\r\033[K";
    WriteToError(kClearLine, sizeof kClearLine - 1);
  } else {
    WriteToError("\n", 1);
  }
}

}  // namespace brindle::platform
