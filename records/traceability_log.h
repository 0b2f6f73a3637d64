// The traceability log: one JSON line per finished download, appended so that several
// processes on one host can share the file, and so that log rotation can move it away.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appending_file.h"
#include "records/download_record.h"

namespace brindle::records {

class TraceabilityLog {
 public:
  // Opens (creating it 0644) for appending; null, with `error` set, when the path is empty,
  // is not a regular file (a FIFO, a device, /dev/null), is one of `inputs` (the image being
  // sent), or cannot be opened.
  static std::unique_ptr<TraceabilityLog> Open(const std::string& path,
                                               std::vector<std::filesystem::path> inputs,
                                               std::string* error);
  TraceabilityLog(const TraceabilityLog&) = delete;
  TraceabilityLog& operator=(const TraceabilityLog&) = delete;

  // Writes the record's line in one piece, synced: records of concurrent writers never mix on
  // a local file system. When the path no longer names the open file (rotated or removed), the
  // path is opened afresh first, with the same checks as at the start, and `notice` says so,
  // once. False, with `error` set, on a failed reopen, a short or failed write, or a failed
  // sync.
  bool Append(const DownloadRecord& record, std::string* error, std::string* notice);

  const std::string& path() const { return file_->path(); }

 private:
  TraceabilityLog(std::unique_ptr<platform::AppendingFile> file,
                  std::vector<std::filesystem::path> inputs)
      : file_(std::move(file)), inputs_(std::move(inputs)) {}
  bool FollowPathLocked(std::string* error, std::string* notice);

  std::unique_ptr<platform::AppendingFile> file_;
  const std::vector<std::filesystem::path> inputs_;
  std::mutex mutex_;
  bool told_reopen_ = false;
};

}  // namespace brindle::records
