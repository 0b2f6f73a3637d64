// Files as Windows hands them out: opened by a wide path with every sharing mode, so that a
// log can be renamed or removed while a program holds it, and known by volume and file index.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>

#include "platform/readable_file.h"

namespace brindle::platform::win32 {

// CreateFileW with FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE; INVALID_HANDLE_VALUE
// with GetLastError() set when it cannot.
HANDLE OpenShared(const std::filesystem::path& path, DWORD access, DWORD disposition,
                  DWORD flags = FILE_ATTRIBUTE_NORMAL);

// Which file the handle is, and its size and last write (to 100 ns).
std::optional<PathInfo> InfoOf(HANDLE file);

// The handle as the shared headers keep it, and back. Windows' own calls, not the C runtime's
// descriptors: no text mode, and no descriptor number a closed standard stream could lose.
inline SystemHandle Kept(HANDLE file) {
  return reinterpret_cast<SystemHandle>(file);
}
inline HANDLE HandleOf(SystemHandle kept) {
  return reinterpret_cast<HANDLE>(kept);
}

}  // namespace brindle::platform::win32
