// The last image path, kept between runs in "setup.dat".
#pragma once

#include <QString>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/setup_file.h"

class LastFileMemory {
 public:
  static constexpr const char* kFileName = brindle::setup_file::kFileName.data();
  static constexpr const char* kNoPath = brindle::setup_file::kNoPath.data();
  // The longest path the file system opens (PATH_MAX with its zero) and CR LF. A longer file
  // was never written by the tool, and reading it whole could exhaust memory.
  static constexpr std::size_t kMaxFileBytes = 4096 + 2;

  explicit LastFileMemory(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The executable's folder when it is writable, else $XDG_CONFIG_HOME/brindleiap (or
  // ~/.config/brindleiap): an installed tool usually cannot write next to itself.
  static std::filesystem::path ChooseDirectory(const std::filesystem::path& executable_dir);
  // ChooseDirectory for the running executable.
  static std::filesystem::path DefaultDirectory();

  // The remembered path as the file system names it (raw bytes): nothing when the file
  // cannot be read (missing, not a regular file, unreadable, or longer than kMaxFileBytes),
  // empty when it holds no complete line. Never throws.
  std::optional<std::string> Read() const;

  // Replaces the file with `path` and CR LF, all or nothing: the new content is written
  // beside the old file and renamed over it. False when it cannot be written.
  bool Write(std::string_view path) const;

  static std::string ParseContent(std::string_view content) {
    return brindle::setup_file::ParseContent(content);
  }

  std::filesystem::path file_path() const { return directory_ / kFileName; }

 private:
  std::filesystem::path directory_;
};

// Paths cross into std::filesystem as the file system's own bytes.
std::filesystem::path ToFileSystemPath(const QString& path);
QString FromFileSystemBytes(std::string_view bytes);
std::string ToFileSystemBytes(const QString& path);
