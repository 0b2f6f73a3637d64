// "setup.dat" on Windows: where it lives and how the path is spelled in it. The path is kept
// in the system code page; a path the code page cannot hold is kept as UTF-8 behind a byte
// order mark, and either is read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace winui {

class SetupMemory {
 public:
  explicit SetupMemory(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The program's folder when a file can be made there, else %LOCALAPPDATA%\BrindleIAP: an
  // install under Program Files cannot write beside itself.
  static std::filesystem::path ChooseDirectory(const std::filesystem::path& program_folder);
  static std::filesystem::path ProgramFolder();

  // The remembered path; nothing when the file cannot be read, empty when it holds no whole
  // line. The "no file" mark comes back as it is.
  std::optional<std::wstring> Read() const;

  // Replaces the file all or nothing (written beside it, then renamed over it).
  bool Write(const std::wstring& path) const;

  // The file's bytes for `path`, and the path from a file's bytes.
  static std::string Encode(const std::wstring& path);
  static std::wstring Decode(const std::string& content);

  std::filesystem::path file_path() const;

 private:
  std::filesystem::path directory_;
};

}  // namespace winui
