#include "records/traceability_log.h"

namespace brindle::records {

namespace {

// The log must never be written into one of the files a run reads, nor be anything but a
// regular file; empty when `path` may be the log.
std::string RefusalOfPath(const std::string& path,
                          const std::vector<std::filesystem::path>& inputs) {
  if (path.empty()) return "needs a file name";
  const auto existing = platform::LookAt(path);
  if (!existing) return {};
  if (const auto input = platform::SameFileAmong(existing->stamp, inputs)) {
    return path + ": is the image file " + input->string() + ", not a log";
  }
  if (existing->type != platform::FileType::Regular) return path + ": not a regular file";
  return {};
}

std::unique_ptr<platform::AppendingFile> OpenChecked(
    const std::string& path, const std::vector<std::filesystem::path>& inputs, std::string* error) {
  if (std::string refusal = RefusalOfPath(path, inputs); !refusal.empty()) {
    *error = std::move(refusal);
    return nullptr;
  }
  return platform::AppendingFile::Open(path, error);
}

}  // namespace

std::unique_ptr<TraceabilityLog> TraceabilityLog::Open(const std::string& path,
                                                       std::vector<std::filesystem::path> inputs,
                                                       std::string* error) {
  auto file = OpenChecked(path, inputs, error);
  if (!file) return nullptr;
  return std::unique_ptr<TraceabilityLog>(new TraceabilityLog(std::move(file), std::move(inputs)));
}

bool TraceabilityLog::FollowPathLocked(std::string* error, std::string* notice) {
  if (file_->NamedByPath()) return true;
  // Rotated or removed: the records belong under the path, where rotation expects them. What
  // is there now is checked as at the start: a link to the image must not receive records.
  const std::string path = file_->path();
  auto reopened = OpenChecked(path, inputs_, error);
  if (!reopened) return false;
  file_ = std::move(reopened);
  if (!told_reopen_) {
    *notice = "the traceability log " + path + " was moved or removed; records go to a new " +
              path + " from now on";
    told_reopen_ = true;
  }
  return true;
}

bool TraceabilityLog::Append(const DownloadRecord& record, std::string* error,
                             std::string* notice) {
  const std::string line = RecordJson(record, RecordForm::Logged)
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
  std::lock_guard lock(mutex_);
  return FollowPathLocked(error, notice) && file_->AppendRecord(line, error);
}

}  // namespace brindle::records
