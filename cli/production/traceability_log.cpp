/*
 * Keeps a log file with one JSON line per download. Open makes the descriptor, which the object
 * owns until its destructor. TraceabilityRecord builds a record from an outcome and the image
 * facts; Append serialises it, writes it under the mutex and syncs it before it reports success.
 * Failures come back as text that starts with the path.
 */
#include "cli/production/traceability_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/production/json_events.h"
#include "engine/brindleiap_version.h"

namespace brindle::cli {

namespace {

std::string HostName() {
  // gethostname is told one byte less than the array holds, so the last byte stays zero and ends
  // the text even if a long name is cut without a terminator.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

std::unique_ptr<TraceabilityLog> TraceabilityLog::Open(const std::string& path,
                                                       std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<TraceabilityLog>(new TraceabilityLog(fd, path));
}

TraceabilityLog::~TraceabilityLog() {
  close(fd_);
}

bool TraceabilityLog::Append(const nlohmann::ordered_json& record, std::string* error) {
  // Indent -1 keeps the record on one line, and line ends inside strings are escaped. The replace
  // handler swaps invalid UTF-8 for a replacement character, where the default would throw.
  const std::string line =
      record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  ssize_t written = 0;
  // An interrupted write that returns -1 has written nothing, so trying again cannot double the
  // record.
  do {
    written = write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // A second write() would let another writer's record in between: a short write is an error.
  if (written != static_cast<ssize_t>(line.size())) {
    *error = path_ + ": " +
             (written < 0 ? std::strerror(errno)
                          : "short write, " + std::to_string(written) + " of " +
                                std::to_string(line.size()) + " bytes");
    return false;
  }
  // When only the sync fails, the line may already be in the file: appending the same record again
  // could leave it there twice.
  if (fsync(fd_) != 0) {
    *error = path_ + ": fsync: " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string UtcTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // Written over strftime's terminator, padded to three digits: 45 ms gives ".045Z".
  std::snprintf(text + length, sizeof text - length, ".%03lldZ", static_cast<long long>(millis));
  return text;
}

nlohmann::ordered_json TraceabilityRecord(const DeviceOutcome& outcome, const ImageFacts& image) {
  const InventoryDevice& device = outcome.device;
  nlohmann::ordered_json record = {
      {"time", UtcTimestamp()},
      {"host", HostName()},
      {"tool", "brindleiap-cli"},
      {"version", kVersion},
      {"device", device.node},
      {"serial", device.serial},
      {"port", device.port},
      {"vid_pid", VidPidText(device)},
      {"chip_revision", nullptr},
      {"image", image.path.string()},
      {"image_size", image.size},
      {"sha256", image.sha256},
      {"type", image.type},
      {"result", outcome.ok ? "pass" : "fail"},
      {"seconds", RoundedSeconds(outcome.seconds)},
      {"last_error", outcome.last_error},
  };
  // The key was created as null above, so this keeps its place in the order, and a record without
  // a known revision still has the key.
  if (outcome.chip_revision) record["chip_revision"] = *outcome.chip_revision;
  return record;
}

}  // namespace brindle::cli
