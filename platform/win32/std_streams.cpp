#include "platform/std_streams.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace brindle::platform {

bool OpenClosedStandardStreams() {
  struct Stream {
    DWORD which;
    std::FILE* file;
    const wchar_t* mode;
  };
  const Stream streams[] = {{STD_INPUT_HANDLE, stdin, L"r"},
                            {STD_OUTPUT_HANDLE, stdout, L"w"},
                            {STD_ERROR_HANDLE, stderr, L"w"}};
  bool all_open = true;
  for (const Stream& stream : streams) {
    // A program started without a console, or with a stream closed, has no handle behind it.
    const HANDLE handle = GetStdHandle(stream.which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) continue;
    // The C library's stream takes the lowest free descriptor, this one's, since the lower
    // ones are open by now; Windows' own standard handle follows it.
    if (_wfreopen(L"NUL", stream.mode, stream.file) == nullptr) {
      all_open = false;
      continue;
    }
    SetStdHandle(stream.which, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream.file))));
  }
  return all_open;
}

}  // namespace brindle::platform
