// The traceability log: one JSON line per finished download, appended so that several
// processes on one host can share the file.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/production/production_events.h"

namespace brindle::cli {

class TraceabilityLog {
 public:
  // Opens (creating it 0644) for appending; nothing, with `error` set, when it cannot.
  static std::unique_ptr<TraceabilityLog> Open(const std::string& path, std::string* error);
  ~TraceabilityLog();
  TraceabilityLog(const TraceabilityLog&) = delete;
  TraceabilityLog& operator=(const TraceabilityLog&) = delete;

  // Writes `record` and a line end with one write() and then fsync(): with O_APPEND, the
  // kernel places each whole record at the end, so records of concurrent writers never mix
  // on a local file system. False, with `error` set, on a short or failed write or sync.
  bool Append(const nlohmann::ordered_json& record, std::string* error);

  const std::string& path() const { return path_; }

 private:
  TraceabilityLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::mutex mutex_;
};

// What the log keeps of one download: when and where, which device, which image, how it ended.
nlohmann::ordered_json TraceabilityRecord(const DeviceOutcome& outcome, const ImageFacts& image);

// The time now as "2026-12-15T07:01:02.345Z".
std::string UtcTimestamp();

}  // namespace brindle::cli
