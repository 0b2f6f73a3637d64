// Code loaded while the program runs, for what only some runs need: the libraries such a
// module links are then loaded by those runs alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brindle::platform {

// A loaded module. It stays loaded until the program ends: objects it made may be in use to
// the last moment, and their code with them.
class Module {
 public:
  // Nothing, with `error` the system's reason, when the file cannot be loaded: missing, not a
  // module for this machine, or a library it needs is missing.
  static std::optional<Module> Load(const std::filesystem::path& file, std::string* error);

  // What the module exports as `name`; null, with `error` the system's reason, when nothing.
  void* Find(const char* name, std::string* error) const;

 private:
  explicit Module(void* handle) : handle_(handle) {}
  void* handle_;
};

// The file name of the module called `name` on this system: "name.so", "name.dll".
std::string ModuleFileName(const std::string& name);

// The running program's own file; empty when the system does not say.
std::filesystem::path ExecutableFile();

}  // namespace brindle::platform
