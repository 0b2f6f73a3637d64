/*
 * Loads shared libraries and looks up symbols through the dynamic loader, passing its error text
 * to the caller. dlerror() hands out the pending message and clears it, so Load and Find drop a
 * stale one before their call and read the new one right after a failure.
 */
#include "platform/module.h"

#include <dlfcn.h>

#include <system_error>

namespace brindle::platform {

namespace {

std::string LastLoaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

std::optional<Module> Module::Load(const std::filesystem::path& file, std::string* error) {
  dlerror();
  // Every symbol bound now: a library missing a symbol is refused here, not a crash later.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = LastLoaderError();
    return std::nullopt;
  }
  return Module(handle);
}

void* Module::Find(const char* name, std::string* error) const {
  dlerror();
  // A symbol whose own value is null counts as not found, with "unknown error" as its text.
  void* address = dlsym(handle_, name);
  if (address == nullptr) *error = LastLoaderError();
  return address;
}

std::string ModuleFileName(const std::string& name) {
  return name + ".so";
}

std::filesystem::path ExecutableFile() {
  std::error_code error;
  auto file = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : file;
}

}  // namespace brindle::platform
