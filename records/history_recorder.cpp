#include "records/history_recorder.h"

#include <algorithm>
#include <filesystem>

#include "platform/utf8_path.h"
#include "records/server_store.h"
#include "records/set_aside_files.h"
#include "records/sqlite_store.h"

namespace brindle::records {

namespace {

// Records sent to the server per round, so that a long spool goes out in pieces.
constexpr int kSendBatch = 500;
// How long records the file could not take wait before they are tried again.
constexpr auto kRetryPause = std::chrono::seconds(1);
// How many times an upgrade of the file starts over for records that came during it.
constexpr int kUpgradeGivesWay = 2;

}  // namespace

bool HistoryRecorder::Spill(const std::vector<DownloadRecord>& records, std::string* file) {
  return SetAside(settings_.target.local_path, records, !settings_.target.server_url.empty(), file);
}

void HistoryRecorder::TakeInSpilled() {
  for (const SetAsideFile& set_aside : ReadSetAside(settings_.target.local_path)) {
    if (!set_aside.error.empty()) {
      Warn(platform::Utf8OfPath(set_aside.file) + " cannot be read (" + set_aside.error +
           "); left as it is");
      continue;
    }
    // Another process may take the same file in at once: ids already there are passed over.
    std::string error;
    bool kept = true;
    for (const auto* records : {&set_aside.local_only, &set_aside.for_server}) {
      if (records->empty()) continue;
      const bool for_server = records == &set_aside.for_server;
      kept = kept && local_->InsertAll(*records, for_server, &error, true) ==
                         static_cast<int>(records->size());
    }
    if (kept) {
      std::error_code ignored;
      std::filesystem::remove(set_aside.file, ignored);
    }
  }
}

HistoryRecorder::HistoryRecorder(RecorderSettings settings)
    : settings_(std::move(settings)), writer_([this] { Work(); }) {}

HistoryRecorder::~HistoryRecorder() {
  Finish();
}

int HistoryRecorder::Finish() {
  if (finished_) return settings_.target.named ? lost_ : 0;
  finished_ = true;
  std::unique_lock lock(mutex_);
  closing_ = true;
  // The writer has its last look at the file (the path still naming it) before it is idle.
  working_ = true;
  upgrade_give_way_ = true;
  wake_.notify_all();
  idle_.wait_for(lock, settings_.close_budget, [this] { return IdleLocked(); });
  // Every wait of the writer gives up now: for a lock, for a connection, for an answer.
  abandon_ = true;
  yield_ = true;
  lock.unlock();
  writer_.join();
  std::vector<DownloadRecord> pending = std::move(retry_);
  pending.insert(pending.end(), std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.end()));
  queue_.clear();
  SayWhatWaitsForTheServer();
  if (!pending.empty()) SetAsideAtTheClose(pending);
  if (local_ && local_->migration_due() && !upgrade_failed_) {
    Warn(local_->MigrationText() +
         " takes longer than the close waits; a run that lasts (a "
         "station, the window) finishes it, and records are written "
         "meanwhile");
  }
  // A history asked for by name is part of the run's traceability, as the log is; the
  // default one never fails a download.
  return settings_.target.named ? lost_ : 0;
}

void HistoryRecorder::SetAsideAtTheClose(const std::vector<DownloadRecord>& pending) {
  const std::string budget = std::to_string(settings_.close_budget.count()) + " ms";
  if (settings_.target.local_path.empty()) {
    lost_ += static_cast<int>(pending.size());
    Warn(std::to_string(pending.size()) + " record(s) lost: the server did not take them within " +
         budget);
    return;
  }
  // Set aside even when the file was never opened: under contention the close can come while
  // the writer still waits for the file's lock.
  std::string file;
  if (Spill(pending, &file)) {
    Warn(std::to_string(pending.size()) + " record(s) wait in " + file + ": " +
         settings_.target.local_path + " did not take them within " + budget +
         "; they are added at the next start");
    return;
  }
  lost_ += static_cast<int>(pending.size());
  Warn(std::to_string(pending.size()) + " record(s) not kept: " + settings_.target.local_path +
       " did not take them within " + budget + ", and " + file);
}

void HistoryRecorder::SayWhatWaitsForTheServer() {
  if (settings_.target.server_url.empty() || !local_ || local_->newer_schema() ||
      server_down_told_) {
    return;
  }
  const int waiting = local_->WaitingCount();
  if (waiting <= 0) return;
  Warn(std::to_string(waiting) + " record(s) wait in " + local_->path() + " for " +
       DescribeServer(settings_.target.server_url) +
       ", which has not taken them yet; they are sent at the next start");
}

void HistoryRecorder::Keep(DownloadRecord record) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(record));
  yield_ = true;
  if (upgrade_yields_to_records_) upgrade_give_way_ = true;
  wake_.notify_all();
}

bool HistoryRecorder::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return IdleLocked(); });
}

bool HistoryRecorder::IdleLocked() const {
  return queue_.empty() && retry_.empty() && in_hand_ == 0 && !working_;
}

void HistoryRecorder::Warn(const std::string& text) {
  if (settings_.warn) settings_.warn(text);
}

void HistoryRecorder::Work() {
  OpenLocal();
  const bool server = !settings_.target.server_url.empty();
  // What waits from earlier runs is sent at the start; after that, after each write.
  bool send_due = server;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (abandon_) return;
    // Records the file could not take are tried again after a pause, and once more at the
    // close.
    const bool retry_due = !retry_.empty() && (std::chrono::steady_clock::now() >= retry_at_ ||
                                               (closing_ && !retried_at_close_));
    if (queue_.empty() && !retry_due && !send_due) {
      // A file moved or removed after the last write is followed before the run ends.
      if (closing_ && !followed_at_close_ && local_ && !local_->NamedByPath()) {
        followed_at_close_ = true;
        lock.unlock();
        FollowPath();
        lock.lock();
        continue;
      }
      if (!closing_ && local_ && local_->migration_due() && !upgrade_failed_) {
        UpgradeFile(lock);
        continue;
      }
      working_ = false;
      idle_.notify_all();
      if (closing_) return;  // what is left is set aside by the close
      const auto woken = [this] { return !queue_.empty() || closing_; };
      if (retry_.empty()) {
        wake_.wait(lock, woken);
      } else {
        wake_.wait_until(lock, retry_at_, woken);
      }
      continue;
    }
    working_ = true;
    if (!queue_.empty() || retry_due) {
      // Records reach the local file before anything is sent.
      WriteLocked(lock);
      send_due = server;
      continue;
    }
    yield_ = false;
    lock.unlock();
    const bool done = Send();
    lock.lock();
    // Given way: the new records are written next, and sending follows again.
    send_due = !done && !queue_.empty();
  }
}

void HistoryRecorder::OpenLocal() {
  std::string warning;
  // A record does not wait for indexes: an older file that can take it is upgraded after.
  local_ = SqliteStore::Open(settings_.target.local_path, &abandon_, &open_error_, &warning, true);
  if (!warning.empty()) Warn(warning);
  if (!local_) {
    if (!open_failure_told_) {
      open_failure_told_ = true;
      Warn("cannot open " + open_error_ +
           "; records are tried again, and set aside beside it at the end");
    }
    return;
  }
  open_failure_told_ = false;
  // A newer version takes in what was set aside for it.
  if (!local_->newer_schema()) TakeInSpilled();
}

void HistoryRecorder::FollowPath() {
  if (local_->NamedByPath()) return;
  const std::string path = local_->path();
  std::string error;
  // A file with no name left goes when it is closed, and this run's records with it: they are
  // set aside first, and the file under the path takes them in.
  std::size_t rescued = 0;
  if (!local_->HasNamesLeft()) {
    auto records = local_->RecordsAddedSinceOpen(&error);
    std::string file;
    if (!records || (!records->empty() && !Spill(*records, &file))) {
      if (!let_go_told_) {
        let_go_told_ = true;
        Warn(path + " was removed; its records of this run cannot be set aside (" +
             (records ? file : error) + "); records go on into the removed file");
      }
      return;
    }
    rescued = records->size();
  }
  // The write-ahead log keeps the path's name: emptied into the file first, or the next file
  // under that name would take it for its own.
  if (!local_->CheckpointIntoFile(&error)) {
    if (!let_go_told_) {
      let_go_told_ = true;
      Warn(path + " was moved or removed, but it cannot be let go yet (" + error +
           "); records go on into it, and the path is followed at the next write");
    }
    return;
  }
  local_.reset();
  OpenLocal();
  if (local_ && !reopen_told_) {
    reopen_told_ = true;
    Warn(path + " was moved or removed; records go to a new " + path + " from now on" +
         (rescued > 0 ? ", with the " + std::to_string(rescued) +
                            " record(s) of this run that only the removed file held"
                      : std::string()));
  }
}

void HistoryRecorder::UpgradeFile(std::unique_lock<std::mutex>& lock) {
  working_ = true;
  upgrade_give_way_ = false;
  lock.unlock();
  std::string error;
  const auto upgrade = local_->Migrate(&upgrade_give_way_, &error);
  lock.lock();
  if (upgrade == SqliteStore::Upgrade::kLocked) {
    // Other processes write the file all the time: the upgrade is left for a later run.
    upgrade_failed_ = true;
  } else if (upgrade == SqliteStore::Upgrade::kFailed) {
    upgrade_failed_ = true;
    Warn(error + "; the file is written as it is");
  } else if (upgrade == SqliteStore::Upgrade::kGaveWay && !closing_) {
    // The first records come before the upgrade; later ones wait for it, or a busy station
    // would never finish it.
    if (++upgrade_gave_way_ >= kUpgradeGivesWay) upgrade_yields_to_records_ = false;
  }
}

void HistoryRecorder::WriteLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<DownloadRecord> batch = std::move(retry_);
  retry_.clear();
  batch.insert(batch.end(), std::make_move_iterator(queue_.begin()),
               std::make_move_iterator(queue_.end()));
  queue_.clear();
  retried_at_close_ = closing_;
  in_hand_ = static_cast<int>(batch.size());
  lock.unlock();
  std::string error;
  const bool kept = Write(batch, &error);
  if (kept) {
    trouble_told_ = false;
  } else if (!abandon_ && !trouble_told_) {
    trouble_told_ = true;
    Warn(std::to_string(batch.size()) + " record(s) could not be written now (" + error +
         "); they are kept, and tried again");
  }
  lock.lock();
  in_hand_ = 0;
  if (kept) return;
  // Not lost: tried again during the run, and set aside at the close.
  retry_ = std::move(batch);
  retry_at_ = std::chrono::steady_clock::now() + kRetryPause;
}

bool HistoryRecorder::Write(const std::vector<DownloadRecord>& batch, std::string* error) {
  const bool for_server = !settings_.target.server_url.empty();
  if (settings_.target.local_path.empty()) {
    SendWithoutFile(batch);
    return true;
  }
  if (!local_) OpenLocal();
  if (local_) FollowPath();
  if (!local_) {
    *error = open_error_;
    return false;
  }
  if (local_->newer_schema()) return SetAsideForNewer(batch, error);
  const int count = static_cast<int>(batch.size());
  // A record taken in before, or written by a commit whose answer was lost, is passed over.
  if (local_->InsertAll(batch, for_server, error, true) == count) return true;
  if (!local_->damaged()) return false;
  // Damage found while writing is met as at the open: the file is moved aside for whoever
  // wants to rescue it, and the records go into a new one.
  const std::string path = local_->path();
  local_.reset();
  std::string warning;
  if (!MoveDamagedHistoryAside(path, *error, &warning, error)) return false;
  Warn(warning);
  OpenLocal();
  if (!local_) {
    *error = open_error_;
    return false;
  }
  return local_->InsertAll(batch, for_server, error, true) == count;
}

bool HistoryRecorder::SetAsideForNewer(const std::vector<DownloadRecord>& batch,
                                       std::string* error) {
  std::string file;
  if (!Spill(batch, &file)) {
    *error = local_->NewerSchemaText() + ", and " + file;
    return false;
  }
  if (!newer_told_) {
    newer_told_ = true;
    Warn(local_->NewerSchemaText() + ": records are set aside beside it (" + file +
         ") for that version to take in");
  }
  return true;
}

void HistoryRecorder::SendWithoutFile(const std::vector<DownloadRecord>& batch) {
  std::string error;
  std::vector<ServerStore::Refusal> refused;
  if (!server_) server_ = ConnectServer(settings_.target.server_url, &abandon_, &error);
  if (!server_ || !server_->Send(batch, &refused, &error)) {
    lost_ += static_cast<int>(batch.size());
    Warn(std::to_string(batch.size()) + " record(s) lost: " + error);
    server_.reset();
    return;
  }
  lost_ += static_cast<int>(refused.size());
  for (const auto& refusal : refused) {
    Warn("the server refused record " + refusal.record_id + " (" + refusal.reason +
         "); it is lost");
  }
}

bool HistoryRecorder::MarkRefused(const std::vector<ServerStore::Refusal>& refused,
                                  std::string* error) {
  if (refused.empty()) return true;
  std::vector<std::string> ids;
  ids.reserve(refused.size());
  for (const auto& refusal : refused) ids.push_back(refusal.record_id);
  // Marked before it is said: a record is named once, not at every start.
  if (!local_->MarkRefused(ids, error)) return false;
  for (const auto& refusal : refused) {
    Warn("the server refused record " + refusal.record_id + " (" + refusal.reason +
         "); it is kept in " + local_->path() + " only");
  }
  return true;
}

bool HistoryRecorder::Send() {
  // A file of a newer version is that version's to send.
  if (!local_ || local_->newer_schema()) return true;
  std::string error;
  // A connection kept from an earlier write may have died with a restarted server: a failed
  // send gets one fresh connection before the records are left waiting.
  bool retried = false;
  while (!yield_) {
    if (!server_ || server_->Lost()) {
      server_ = StartConnectingServer(settings_.target.server_url, &abandon_, &error);
      if (!server_) break;
      server_->SetGiveWay(&yield_);
    }
    // A connection still being made when new records come is kept: it goes on after they
    // are written, rather than starting over for every record.
    const auto connecting = server_->FinishConnecting(&yield_, &error);
    if (connecting == ServerStore::Connecting::kPending) return false;
    if (connecting == ServerStore::Connecting::kFailed) {
      server_.reset();
      break;
    }
    auto waiting = local_->Waiting(kSendBatch, &error);
    if (!waiting) break;
    if (waiting->empty()) {
      server_down_told_ = false;
      return true;
    }
    std::vector<ServerStore::Refusal> refused;
    if (!server_->Send(*waiting, &refused, &error)) {
      // Only a connection that died gets a fresh one: a server that answered (a table lock not
      // granted within lock_timeout) is asked again at the next write.
      const bool lost = server_->Lost();
      server_.reset();
      if (retried || !lost) break;
      retried = true;
      continue;
    }
    if (!MarkRefused(refused, &error)) break;
    std::vector<std::string> ids;
    ids.reserve(waiting->size());
    for (const auto& record : *waiting) {
      const bool was_refused = std::any_of(refused.begin(), refused.end(), [&](const auto& r) {
        return r.record_id == record.record_id;
      });
      if (!was_refused) ids.push_back(record.record_id);
    }
    // A mark that fails is harmless: the records go again and the server keeps one of each.
    if (!local_->MarkAcknowledged(ids, &error)) break;
  }
  // Given way to new records or to the close: they wait, and go after the next write.
  if (yield_) return false;
  if (!server_down_told_) {
    server_down_told_ = true;
    Warn(error + "; records wait in " + local_->path() + " and are sent when the server answers");
  }
  return true;
}

}  // namespace brindle::records
