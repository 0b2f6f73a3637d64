// The last image path, kept between runs in "setup.dat".
#pragma once

#include <QString>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class LastFileMemory {
 public:
  static constexpr const char* kFileName = "setup.dat";
  // What the path reads when there is no file to remember it by.
  static constexpr const char* kNoPath = "?????";

  explicit LastFileMemory(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The executable's folder when it is writable, else $XDG_CONFIG_HOME/brindleiap (or
  // ~/.config/brindleiap): an installed tool usually cannot write next to itself.
  static std::filesystem::path ChooseDirectory(const std::filesystem::path& executable_dir);
  // ChooseDirectory for the running executable.
  static std::filesystem::path DefaultDirectory();

  // The remembered path as the file system names it (raw bytes): nothing when the file
  // cannot be opened, empty when it holds no complete line.
  std::optional<std::string> Read() const;

  // Replaces the file with `path` and CR LF. False when it cannot be written.
  bool Write(std::string_view path) const;

  // The line rules over the file's bytes: a CR is never kept and swallows the byte after it;
  // a CR LF makes everything collected so far the path, and collecting goes on after it.
  static std::string ParseContent(std::string_view content);

  std::filesystem::path file_path() const { return directory_ / kFileName; }

 private:
  std::filesystem::path directory_;
};

// Paths cross into std::filesystem as the file system's own bytes.
std::filesystem::path ToFileSystemPath(const QString& path);
QString FromFileSystemBytes(std::string_view bytes);
std::string ToFileSystemBytes(const QString& path);
