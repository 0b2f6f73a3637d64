// The traceability log: one JSON line per finished download, appended so that several
// processes on one host can share the file, and so that log rotation can move it away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "line/line_events.h"

namespace brindle::line {

class TraceabilityLog {
 public:
  // Opens (creating it 0644) for appending; nothing, with `error` set, when the path is
  // empty, is not a regular file (a FIFO, a device, /dev/null), is one of `inputs` (the
  // image being sent), or cannot be opened.
  static std::unique_ptr<TraceabilityLog> Open(const std::string& path,
                                               const std::vector<std::filesystem::path>& inputs,
                                               std::string* error);
  ~TraceabilityLog();
  TraceabilityLog(const TraceabilityLog&) = delete;
  TraceabilityLog& operator=(const TraceabilityLog&) = delete;

  // Writes `record` and a line end with one write() and then fsync(): with O_APPEND, the
  // kernel places each whole record at the end, so records of concurrent writers never mix
  // on a local file system. When the path no longer names the open file (rotated or
  // removed), the path is opened afresh first and `notice` says so, once. False, with
  // `error` set, on a failed reopen, a short or failed write, or a failed sync.
  bool Append(const nlohmann::ordered_json& record, std::string* error, std::string* notice);

  const std::string& path() const { return path_; }

 private:
  TraceabilityLog(int fd, std::string path);
  bool FollowPathLocked(std::string* error, std::string* notice);

  int fd_;
  std::string path_;
  std::mutex mutex_;
  bool told_reopen_ = false;
};

// What the log keeps of one download: when and where, which device, which image, how it ended.
nlohmann::ordered_json TraceabilityRecord(const DeviceOutcome& outcome, const ImageFacts& image);

// The time now as "2026-12-15T07:01:02.345Z".
std::string UtcTimestamp();

// "7A3E:5C21".
std::string VidPidText(const InventoryDevice& device);

// Seconds to the millisecond, as the events and the log carry them.
double RoundedSeconds(double seconds);

}  // namespace brindle::line
