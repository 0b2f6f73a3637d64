// Text at the system's door: our strings are UTF-8, Windows' own calls take UTF-16; and the
// errno values the shared headers speak in, from Windows' error codes.
#pragma once

#include <string>
#include <string_view>

namespace brindle::platform::win32 {

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The errno value closest to a GetLastError() code, so that messages read as on Linux.
int ErrnoOf(unsigned long windows_error);

}  // namespace brindle::platform::win32
