#include "platform/host.h"

#include <windows.h>

#include <cstdlib>

#include "platform/win32/text_conversion.h"

namespace brindle::platform {

namespace {

// An environment variable as Windows holds it (UTF-16), so that a user name outside the
// code page survives; empty when unset.
std::wstring Environment(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value != nullptr ? value : L"";
}

}  // namespace

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD length = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length) || length == 0) {
    return "localhost";
  }
  return win32::Utf8(std::wstring_view(name, length));
}

std::filesystem::path HomeDirectory() {
  if (auto profile = Environment(L"USERPROFILE"); !profile.empty()) return profile;
  if (auto drive = Environment(L"HOMEDRIVE"), path = Environment(L"HOMEPATH");
      !drive.empty() && !path.empty()) {
    return drive + path;
  }
  std::error_code ignored;
  return std::filesystem::temp_directory_path(ignored);
}

std::filesystem::path StateDirectory() {
  // Kept with the user's other programs' local state, not roamed to other machines.
  const std::wstring local = Environment(L"LOCALAPPDATA");
  const std::filesystem::path folder =
      !local.empty() ? std::filesystem::path(local) : HomeDirectory() / L"AppData" / L"Local";
  return folder / L"BrindleIAP";
}

}  // namespace brindle::platform
