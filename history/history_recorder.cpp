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
  yield_ = true;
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
  if (!local_) {
    Warn(settings_.target.server_url.empty()
             ? "cannot open " + error + "; downloads are not recorded"
             : "cannot open " + error +
                   "; records go to the server only, and are lost while "
                   "it cannot be reached");
  }
}

void HistoryRecorder::WriteLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<HistoryRecord> batch(std::make_move_iterator(queue_.begin()),
                                   std::make_move_iterator(queue_.end()));
  queue_.clear();
  in_hand_ = static_cast<int>(batch.size());
  lock.unlock();
  const bool for_server = !settings_.target.server_url.empty();
  std::string error;
  if (local_) {
    const int kept = local_->InsertAll(batch, for_server, &error);
    if (kept < static_cast<int>(batch.size())) {
      Warn(std::to_string(batch.size() - static_cast<std::size_t>(kept)) +
           " record(s) not kept: " + error);
    }
  } else if (for_server) {
    // No local file to wait in: straight to the server, or lost.
    yield_ = false;
    if (!server_) server_ = PostgresStore::Connect(settings_.target.server_url, &yield_, &error);
    if (!server_ || !server_->Send(batch, &error)) {
      Warn(std::to_string(batch.size()) + " record(s) lost: " + error);
      server_.reset();
    }
  }
  lock.lock();
  in_hand_ = 0;
}

bool HistoryRecorder::Send() {
  if (!local_) return true;
  std::string error;
  // A connection kept from an earlier write may have died with a restarted server: it gets
  // one fresh try before the records are left waiting.
  bool fresh = false;
  if (!server_ || !server_->Healthy()) {
    server_ = PostgresStore::Connect(settings_.target.server_url, &yield_, &error);
    fresh = true;
  }
  while (server_ && !yield_) {
    auto waiting = local_->Waiting(kSendBatch, &error);
    if (!waiting) break;
    if (waiting->empty()) {
      server_down_told_ = false;
      return true;
    }
    if (!server_->Send(*waiting, &error)) {
      server_.reset();
      if (fresh || yield_) break;
      server_ = PostgresStore::Connect(settings_.target.server_url, &yield_, &error);
      fresh = true;
      continue;
    }
    std::vector<std::string> ids;
    ids.reserve(waiting->size());
    for (const auto& record : *waiting) ids.push_back(record.record_id);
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

}  // namespace brindle::history
