#include "line/traceability_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/brindleiap_version.h"

namespace brindle::line {

namespace {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string ErrnoText(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// Opens the log for appending (and reading its last byte). Non-blocking, so that a FIFO without a
// reader is refused instead of waiting for one; only a regular file can keep records (fsync,
// O_APPEND).
int OpenForAppend(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    // A FIFO without a reader answers ENXIO to a non-blocking open.
    *error = errno == ENXIO ? path + ": not a regular file" : ErrnoText(path, errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *error = path + ": not a regular file";
    return -1;
  }
  return fd;
}

bool EndsTorn(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size == 0) return false;
  char last = '\n';
  return pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::unique_ptr<TraceabilityLog> TraceabilityLog::Open(
    const std::string& path, const std::vector<std::filesystem::path>& inputs, std::string* error) {
  if (path.empty()) {
    *error = "needs a file name";
    return nullptr;
  }
  // The firmware file itself must never receive records.
  struct stat existing {};
  if (stat(path.c_str(), &existing) == 0) {
    for (const auto& input : inputs) {
      struct stat info {};
      if (stat(input.c_str(), &info) == 0 && SameFile(info, existing)) {
        *error = path + ": is the image file " + input.string() + ", not a log";
        return nullptr;
      }
    }
    if (!S_ISREG(existing.st_mode)) {
      *error = path + ": not a regular file";
      return nullptr;
    }
  }
  const int fd = OpenForAppend(path, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<TraceabilityLog>(new TraceabilityLog(fd, path));
}

TraceabilityLog::TraceabilityLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

TraceabilityLog::~TraceabilityLog() {
  close(fd_);
}

bool TraceabilityLog::FollowPathLocked(std::string* error, std::string* notice) {
  struct stat open_file {};
  struct stat named {};
  if (fstat(fd_, &open_file) == 0 && stat(path_.c_str(), &named) == 0 &&
      SameFile(open_file, named)) {
    return true;
  }
  // Rotated or removed: the records belong under the path, where rotation expects them.
  const int fd = OpenForAppend(path_, error);
  if (fd < 0) return false;
  close(fd_);
  fd_ = fd;
  if (!told_reopen_) {
    *notice = "the traceability log " + path_ + " was moved or removed; records go to a new " +
              path_ + " from now on";
    told_reopen_ = true;
  }
  return true;
}

bool TraceabilityLog::Append(const nlohmann::ordered_json& record, std::string* error,
                             std::string* notice) {
  std::string line =
      record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex_);
  if (!FollowPathLocked(error, notice)) return false;
  // Writers of this tool take turns on the file, so that the last byte read below is not
  // half of another process's record still being copied in.
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  // A line torn by an earlier writer's crash must not swallow this record.
  if (EndsTorn(fd_)) line.insert(line.begin(), '\n');
  ssize_t written = 0;
  do {
    written = write(fd_, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  flock(fd_, LOCK_UN);
  // A second write() would let another writer's record in between: a short write is an error.
  if (written != static_cast<ssize_t>(line.size())) {
    *error = path_ + ": " +
             (written < 0 ? std::strerror(errno)
                          : "short write, " + std::to_string(written) + " of " +
                                std::to_string(line.size()) + " bytes");
    return false;
  }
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
  std::snprintf(text + length, sizeof text - length, ".%03lldZ", static_cast<long long>(millis));
  return text;
}

std::string VidPidText(const InventoryDevice& device) {
  char text[16];
  std::snprintf(text, sizeof text, "%04X:%04X", device.vendor_id, device.product_id);
  return text;
}

double RoundedSeconds(double seconds) {
  return std::round(seconds * 1000.0) / 1000.0;
}

nlohmann::ordered_json TraceabilityRecord(const DeviceOutcome& outcome, const ImageFacts& image) {
  const InventoryDevice& device = outcome.device;
  const DownloadOutcome& download = outcome.download;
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
      {"result", outcome.ResultName()},
      {"kind", KindName(download.kind)},
      {"block", download.block},
      {"bytes", download.bytes_acknowledged},
      {"seconds", RoundedSeconds(outcome.seconds)},
      {"last_error", outcome.LastError()},
  };
  if (download.chip_revision) record["chip_revision"] = *download.chip_revision;
  return record;
}

}  // namespace brindle::line
