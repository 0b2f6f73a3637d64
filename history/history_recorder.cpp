#include "history/history_recorder.h"

#include "history/postgres_store.h"
#include "history/sqlite_store.h"

namespace brindle::history {

namespace {

// Records sent to the server per round, so that a long spool goes out in pieces.
constexpr int kSendBatch = 500;

}  // namespace

HistoryRecorder::HistoryRecorder(RecorderSettings settings)
    : settings_(std::move(settings)), writer_([this] { Work(); }) {}

HistoryRecorder::~HistoryRecorder() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  wake_.notify_all();
  idle_.wait_for(lock, settings_.close_budget,
                 [this] { return queue_.empty() && in_hand_ == 0 && !working_; });
  const auto lost = static_cast<int>(queue_.size()) + in_hand_;
  // Every wait of the writer gives up now: for a lock, for a connection, for an answer.
  abandon_ = true;
  lock.unlock();
  writer_.join();
  if (lost > 0) {
    Warn(std::to_string(lost) + " record(s) not kept: " + settings_.target.local_path +
         " did not take them within " + std::to_string(settings_.close_budget.count()) + " ms");
  }
}

void HistoryRecorder::Record(const line::DeviceOutcome& outcome, const line::ImageFacts& image) {
  Keep(MakeHistoryRecord(outcome, image, settings_.origin));
}

void HistoryRecorder::Keep(HistoryRecord record) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(record));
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
  // What waits from earlier runs goes first.
  if (!settings_.target.server_url.empty() && !abandon_) Send();
  std::unique_lock lock(mutex_);
  for (;;) {
    working_ = false;
    idle_.notify_all();
    wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty() || abandon_) return;
    working_ = true;
    WriteLocked(lock);
  }
}

void HistoryRecorder::OpenLocal() {
  std::string error;
  std::string warning;
  local_ = SqliteStore::Open(settings_.target.local_path, &abandon_, &error, &warning);
  if (!warning.empty()) Warn(warning);
  if (!local_) {
    Warn(settings_.target.server_url.empty()
             ? "cannot open " + error + "; downloads are not recorded"
             : "cannot open " + error +
                   "; records go to the server only, and are lost while "
                   "it cannot be reached");
  }
}

void HistoryRecorder::WriteLocked(std::unique_lock<std::mutex>& lock) {
  std::deque<HistoryRecord> batch;
  batch.swap(queue_);
  in_hand_ = static_cast<int>(batch.size());
  lock.unlock();
  const bool for_server = !settings_.target.server_url.empty();
  std::vector<HistoryRecord> direct;  // with a server and no local file
  for (auto& record : batch) {
    if (abandon_) break;
    std::string error;
    if (local_) {
      if (!local_->Insert(record, for_server, &error)) {
        Warn("a record was not kept: " + error);
      }
    } else if (for_server) {
      direct.push_back(std::move(record));
    }
    lock.lock();
    --in_hand_;
    lock.unlock();
  }
  if (for_server && !abandon_) {
    if (local_) {
      Send();
    } else if (!direct.empty()) {
      std::string error;
      if (!server_)
        server_ = PostgresStore::Connect(settings_.target.server_url, &abandon_, &error);
      if (!server_ || !server_->Send(direct, &error)) {
        Warn(std::to_string(direct.size()) + " record(s) lost: " + error);
        server_.reset();
      }
    }
  }
  lock.lock();
  in_hand_ = 0;
}

void HistoryRecorder::Send() {
  if (!local_) return;
  std::string error;
  if (!server_ || !server_->Healthy()) {
    server_ = PostgresStore::Connect(settings_.target.server_url, &abandon_, &error);
  }
  while (server_ && !abandon_) {
    auto waiting = local_->Waiting(kSendBatch, &error);
    if (!waiting) break;
    if (waiting->empty()) {
      server_down_told_ = false;
      return;
    }
    if (!server_->Send(*waiting, &error)) {
      server_.reset();
      break;
    }
    std::vector<std::string> ids;
    ids.reserve(waiting->size());
    for (const auto& record : *waiting) ids.push_back(record.record_id);
    // A mark that fails is harmless: the records go again and the server keeps one of each.
    if (!local_->MarkAcknowledged(ids, &error)) break;
  }
  if (abandon_) return;
  if (!server_down_told_) {
    server_down_told_ = true;
    Warn(error + "; records wait in " + local_->path() + " and are sent when the server answers");
  }
}

}  // namespace brindle::history
