// Keeps each finished download in the history on a writer thread of its own: a job only
// hands its record over. With a server, each record is kept in the local file first and
// marked once the server has it; what waits is sent at the next write and at the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/download_record.h"
#include "records/history_location.h"
#include "records/server_store.h"

namespace brindle::records {

class SqliteStore;

struct RecorderSettings {
  HistoryTarget target;
  // Warnings for the person running the tool ("history: ..." is theirs to add); from the
  // writer thread, and from the destructor.
  std::function<void(const std::string&)> warn;
  // The longest a close waits for the history: a slow or locked store must not hold up a
  // program's end.
  std::chrono::milliseconds close_budget{100};
};

class HistoryRecorder final : public RecordKeeper {
 public:
  explicit HistoryRecorder(RecorderSettings settings);
  // Finishes, when Finish was not called.
  ~HistoryRecorder() override;
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;

  void Keep(DownloadRecord record) override;
  // Waits for the records still queued at most close_budget; those the file has not taken by
  // then are set aside beside it and taken in at the next start (a record the server may not
  // have yet waits in the local file, and that is said). Answers how many records could be
  // kept nowhere when the history was asked for by name, 0 otherwise. No record may be kept
  // after it.
  int Finish() override;

  // Blocks until every record handed over so far is written (and, with a server, sent or
  // left waiting), or `timeout` passed; true for the former.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  void Work();
  bool IdleLocked() const;
  void OpenLocal();
  // The file is opened afresh under its path when the path names another file now, or none.
  void FollowPath();
  void WriteLocked(std::unique_lock<std::mutex>& lock);
  // Takes the file's schema steps that the open left: they give way to the close, and to the
  // first records that come during them.
  void UpgradeFile(std::unique_lock<std::mutex>& lock);
  // Whether the local file took the batch.
  bool Write(const std::vector<DownloadRecord>& batch, std::string* error);
  // No local file to wait in: straight to the server, or lost.
  void SendWithoutFile(const std::vector<DownloadRecord>& batch);
  void SetAsideAtTheClose(const std::vector<DownloadRecord>& pending);
  // The file is a newer version's: the batch goes into a file beside it at once.
  bool SetAsideForNewer(const std::vector<DownloadRecord>& batch, std::string* error);
  // Records that wait for the server at the end are said, once.
  void SayWhatWaitsForTheServer();
  // False when it gave way to new records or the close before all had been sent.
  bool Send();
  // Marks the records the server refused, and names each; false when the mark failed.
  bool MarkRefused(const std::vector<ServerStore::Refusal>& refused, std::string* error);
  void Warn(const std::string& text);
  // Records the close could not wait for go into a file beside the history, taken in at the
  // next start; false when that file cannot be written either.
  bool Spill(const std::vector<DownloadRecord>& records, std::string* file);
  void TakeInSpilled();

  const RecorderSettings settings_;
  std::unique_ptr<SqliteStore> local_;   // the writer thread's
  std::unique_ptr<ServerStore> server_;  // the writer thread's
  bool server_down_told_ = false;        // the writer thread's
  bool reopen_told_ = false;             // the writer thread's
  bool open_failure_told_ = false;       // the writer thread's
  bool trouble_told_ = false;            // the writer thread's
  bool newer_told_ = false;              // the writer thread's
  bool let_go_told_ = false;             // the writer thread's
  bool upgrade_failed_ = false;          // the writer thread's
  int upgrade_gave_way_ = 0;             // the writer thread's
  std::string open_error_;               // the writer thread's
  int lost_ = 0;                         // the writer thread's, then the close's
  bool finished_ = false;
  std::atomic<bool> abandon_{false};
  // Set by a new record and by the close's deadline: a connection being made gives way (and
  // is taken up again after), and sending stops between batches, so that records reach the
  // local file first.
  std::atomic<bool> yield_{false};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<DownloadRecord> queue_;
  // Records the file could not take: tried again at retry_at_, set aside at the close.
  std::vector<DownloadRecord> retry_;
  std::chrono::steady_clock::time_point retry_at_;
  bool retried_at_close_ = false;
  bool followed_at_close_ = false;
  // Set by a record (while the upgrade yields to records) and by the close: an upgrade of the
  // file under way gives way.
  std::atomic<bool> upgrade_give_way_{false};
  bool upgrade_yields_to_records_ = true;
  int in_hand_ = 0;      // records taken from the queue and not yet written
  bool working_ = true;  // opening, writing or sending
  bool closing_ = false;
  std::thread writer_;  // last: it uses the members above
};

}  // namespace brindle::records
