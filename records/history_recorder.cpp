#include "records/history_recorder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/appending_file.h"
#include "records/postgres_store.h"
#include "records/sqlite_store.h"

namespace brindle::records {

namespace {

// Records sent to the server per round, so that a long spool goes out in pieces.
constexpr int kSendBatch = 500;

// The spill files of the history at `path`: "history.sqlite3.pending-UUID.jsonl".
std::string SpillPrefix(const std::string& path) {
  return std::filesystem::path(path).filename().string() + ".pending-";
}

nlohmann::ordered_json SpillLine(const DownloadRecord& record, bool for_server) {
  nlohmann::ordered_json line = RecordJson(record, RecordForm::Stored);
  line["for_server"] = for_server;
  return line;
}

}  // namespace

bool HistoryRecorder::Spill(const std::vector<DownloadRecord>& records, std::string* file) {
  *file = settings_.target.local_path + ".pending-" + records.front().record_id + ".jsonl";
  std::string text;
  const bool for_server = !settings_.target.server_url.empty();
  for (const auto& record : records) text += SpillLine(record, for_server).dump() + "\n";
  // Written whole under a name no other process uses, then made durable.
  std::string error;
  if (platform::WriteNewFile(*file, text, &error)) return true;
  *file = "cannot write " + error;
  return false;
}

void HistoryRecorder::TakeInSpilled() {
  const std::filesystem::path path(settings_.target.local_path);
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = SpillPrefix(settings_.target.local_path);
  std::error_code listing;
  for (const auto& entry : std::filesystem::directory_iterator(folder, listing)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".jsonl")) continue;
    std::vector<DownloadRecord> records[2];  // local only, for the server
    std::ifstream in(entry.path());
    try {
      for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        const auto json = nlohmann::json::parse(line);
        records[json.at("for_server").get<bool>() ? 1 : 0].push_back(
            RecordOfJson(json, RecordForm::Stored));
      }
    } catch (const nlohmann::json::exception& e) {
      Warn(entry.path().string() + " cannot be read (" + e.what() + "); left as it is");
      continue;
    }
    // Another process may take the same file in at once: ids already there are passed over.
    std::string error;
    bool kept = true;
    for (int server = 0; server < 2; ++server) {
      if (records[server].empty()) continue;
      kept = kept && local_->InsertAll(records[server], server == 1, &error, true) ==
                         static_cast<int>(records[server].size());
    }
    if (kept) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

HistoryRecorder::HistoryRecorder(RecorderSettings settings)
    : settings_(std::move(settings)), writer_([this] { Work(); }) {}

HistoryRecorder::~HistoryRecorder() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  wake_.notify_all();
  idle_.wait_for(lock, settings_.close_budget,
                 [this] { return queue_.empty() && in_hand_ == 0 && !working_; });
  // Every wait of the writer gives up now: for a lock, for a connection, for an answer.
  abandon_ = true;
  yield_ = true;
  lock.unlock();
  writer_.join();
  std::vector<DownloadRecord> pending = std::move(unwritten_);
  pending.insert(pending.end(), std::make_move_iterator(queue_.begin()),
                 std::make_move_iterator(queue_.end()));
  if (pending.empty()) return;
  // Set aside even when the file was never opened: under contention the close can come while
  // the writer still waits for the file's lock.
  if (settings_.target.local_path.empty()) {
    Warn(std::to_string(pending.size()) + " record(s) lost: the server did not take them within " +
         std::to_string(settings_.close_budget.count()) + " ms");
    return;
  }
  const std::string budget = std::to_string(settings_.close_budget.count()) + " ms";
  std::string file;
  if (Spill(pending, &file)) {
    Warn(std::to_string(pending.size()) + " record(s) wait in " + file + ": " +
         settings_.target.local_path + " did not take them within " + budget +
         "; they are added at the next start");
  } else {
    Warn(std::to_string(pending.size()) + " record(s) not kept: " + settings_.target.local_path +
         " did not take them within " + budget + ", and " + file);
  }
}

void HistoryRecorder::Keep(DownloadRecord record) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(record));
  yield_ = true;
  wake_.notify_all();
}

bool HistoryRecorder::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout,
                        [this] { return queue_.empty() && in_hand_ == 0 && !working_; });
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
    if (queue_.empty() && (!send_due || abandon_)) {
      working_ = false;
      idle_.notify_all();
      wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
    }
    if (abandon_) return;
    working_ = true;
    if (!queue_.empty()) {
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
  std::string error;
  std::string warning;
  local_ = SqliteStore::Open(settings_.target.local_path, &abandon_, &error, &warning);
  if (!warning.empty()) Warn(warning);
  if (local_) TakeInSpilled();
  if (!local_) {
    Warn(settings_.target.server_url.empty()
             ? "cannot open " + error + "; downloads are not recorded"
             : "cannot open " + error +
                   "; records go to the server only, and are lost while "
                   "it cannot be reached");
  }
}

void HistoryRecorder::FollowPath() {
  if (local_->NamedByPath()) return;
  const std::string path = local_->path();
  // Closed first: the old file's write-ahead log goes with it, and is not taken for the new
  // file's.
  local_.reset();
  OpenLocal();
  if (local_ && !reopen_told_) {
    reopen_told_ = true;
    Warn(path + " was moved or removed; records go to a new " + path + " from now on");
  }
}

void HistoryRecorder::WriteLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<DownloadRecord> batch(std::make_move_iterator(queue_.begin()),
                                    std::make_move_iterator(queue_.end()));
  queue_.clear();
  in_hand_ = static_cast<int>(batch.size());
  lock.unlock();
  const bool for_server = !settings_.target.server_url.empty();
  std::string error;
  if (local_) FollowPath();
  if (local_) {
    const int kept = local_->InsertAll(batch, for_server, &error);
    if (kept == 0 && abandon_) {
      // The close gave up waiting for the file: these are set aside, not lost.
      lock.lock();
      unwritten_.insert(unwritten_.end(), std::make_move_iterator(batch.begin()),
                        std::make_move_iterator(batch.end()));
      in_hand_ = 0;
      return;
    }
    if (kept < static_cast<int>(batch.size())) {
      Warn(std::to_string(batch.size() - static_cast<std::size_t>(kept)) +
           " record(s) not kept: " + error);
    }
  } else if (for_server) {
    // No local file to wait in: straight to the server, or lost.
    if (!server_) server_ = PostgresStore::Connect(settings_.target.server_url, &abandon_, &error);
    std::vector<PostgresStore::Refusal> refused;
    if (!server_ || !server_->Send(batch, &refused, &error)) {
      Warn(std::to_string(batch.size()) + " record(s) lost: " + error);
      server_.reset();
    }
    for (const auto& refusal : refused) {
      Warn("the server refused record " + refusal.record_id + " (" + refusal.reason +
           "); it is lost");
    }
  }
  lock.lock();
  in_hand_ = 0;
}

bool HistoryRecorder::MarkRefused(const std::vector<PostgresStore::Refusal>& refused,
                                  std::string* error) {
  if (refused.empty()) return true;
  std::vector<std::string> ids;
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
  if (!local_) return true;
  std::string error;
  // A connection kept from an earlier write may have died with a restarted server: a failed
  // send gets one fresh connection before the records are left waiting.
  bool retried = false;
  while (!yield_) {
    if (!server_ || server_->Lost()) {
      server_ = PostgresStore::StartConnecting(settings_.target.server_url, &abandon_, &error);
      if (!server_) break;
    }
    // A connection still being made when new records come is kept: it goes on after they
    // are written, rather than starting over for every record.
    const auto connecting = server_->FinishConnecting(&yield_, &error);
    if (connecting == PostgresStore::Connecting::kPending) return false;
    if (connecting == PostgresStore::Connecting::kFailed) {
      server_.reset();
      break;
    }
    auto waiting = local_->Waiting(kSendBatch, &error);
    if (!waiting) break;
    if (waiting->empty()) {
      server_down_told_ = false;
      return true;
    }
    std::vector<PostgresStore::Refusal> refused;
    if (!server_->Send(*waiting, &refused, &error)) {
      server_.reset();
      if (retried) break;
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
