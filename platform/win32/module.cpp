/*
 * Loads libraries at run time, finds functions in them, and tells where the running program's own
 * file is. Load and Find write the caller's error string only on failure. Its text comes from
 * LastLoaderError, which must run before another Windows call can replace the thread's error code.
 */
#include "platform/module.h"

#include <windows.h>

#include <string>

#include "platform/win32/text_conversion.h"

namespace brindle::platform {

namespace {

std::string LastLoaderError() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message =
      length > 0 ? win32::Utf8(std::wstring_view(text, length)) : "error " + std::to_string(code);
  LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied", ready to stand inside a longer message.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

std::optional<Module> Module::Load(const std::filesystem::path& file, std::string* error) {
  // The module's own folder is searched for the libraries it needs, not the current one.
  HMODULE handle = LoadLibraryExW(
      file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr) {
    *error = LastLoaderError();
    return std::nullopt;
  }
  return Module(reinterpret_cast<void*>(handle));
}

void* Module::Find(const char* name, std::string* error) const {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (address == nullptr) *error = LastLoaderError();
  return reinterpret_cast<void*>(address);
}

std::string ModuleFileName(const std::string& name) {
  return name + ".dll";
}

std::filesystem::path ExecutableFile() {
  std::wstring file(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, file.data(), static_cast<DWORD>(file.size()));
    if (length == 0) return {};
    // A cut-off path returns the full buffer size, so 260 from the first buffer of 260 means
    // another try with 520.
    if (length < file.size()) {
      file.resize(length);
      return std::filesystem::path(file);
    }
    file.resize(file.size() * 2);
  }
}

}  // namespace brindle::platform
