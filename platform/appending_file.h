// A file that records are appended to by several processes at once, whole record by whole
// record, each one on the disk before the append answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/readable_file.h"

namespace brindle::platform {

class AppendingFile {
 public:
  // Opens `path` for appending, creating it (0644) when missing. Only a regular file: a FIFO
  // without a reader, a device or /dev/null are refused with "PATH: not a regular file".
  // Null, with `error` ("PATH: reason"), when it cannot.
  static std::unique_ptr<AppendingFile> Open(const std::string& path, std::string* error);
  ~AppendingFile();
  AppendingFile(const AppendingFile&) = delete;
  AppendingFile& operator=(const AppendingFile&) = delete;

  // Writes `record` in one piece under an exclusive lock shared with other writers, after a
  // line end when the file ends in a line torn by a crashed writer, then syncs it to the disk.
  // False, with `error` ("PATH: reason"), on a failed, short or unsynced write.
  bool AppendRecord(std::string_view record, std::string* error);

  // Whether the path still names the open file (log rotation moves it away).
  bool NamedByPath() const;

  const std::string& path() const { return path_; }

 private:
  AppendingFile(SystemHandle handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  SystemHandle handle_;
  std::string path_;
};

// Creates `path`, which must not exist yet, holding `text`, synced to the disk. False, with
// `error` ("PATH: reason"), when it cannot; a partly written file is removed.
bool WriteNewFile(const std::string& path, std::string_view text, std::string* error);

}  // namespace brindle::platform
