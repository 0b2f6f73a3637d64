// The history on this machine: one SQLite file that several processes share (WAL, a busy
// wait), migrated to this version's schema on open. With a server, it is also the spool: it
// keeps every record and marks those the server has acknowledged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/readable_file.h"
#include "records/history_query.h"

struct sqlite3;

namespace brindle::records {

// The schema this version writes: `PRAGMA user_version`.
inline constexpr int kSqliteSchemaVersion = 7;

class SqliteStore final : public HistoryReader {
 public:
  // Opens or creates the file (and its folder), migrating an older schema; a newer one is
  // opened for reading only (newer_schema()). With `leave_indexes`, an older file that has
  // every column a record needs is written as it is, and its remaining steps (indexes) are
  // left for Migrate(). A file that is no
  // database, or a corrupt one, is renamed with a time stamp and a new one started; `warning`
  // then names both. Nothing, with `error` set, when it cannot be opened or migrated. While
  // `abandon` is set, a wait for another process's lock gives up at once.
  static std::unique_ptr<SqliteStore> Open(const std::string& path,
                                           const std::atomic<bool>* abandon, std::string* error,
                                           std::string* warning, bool leave_indexes = false);
  // Opens the file for reading only: never created, migrated or moved aside, and no write
  // access needed to it or its folder. Nothing, with `error` set, when it cannot be read, damage
  // included. `schema` gets its version: 0 when it holds no history yet.
  static std::unique_ptr<SqliteStore> OpenForReading(const std::string& path, std::string* error,
                                                     int* schema);
  // Whether this process may write the file: it and, for WAL's files, its folder.
  static bool Writable(const std::string& path);
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Keeps `record`; `for_server` marks it as waiting for the server.
  bool Insert(const DownloadRecord& record, bool for_server, std::string* error);
  // Keeps the records in one transaction: the file's lock is taken once for all of them, and
  // all are kept or none. The count kept; `error` tells why none were. With `ignore_known`, a
  // record whose id is there already is passed over as kept.
  int InsertAll(const std::vector<DownloadRecord>& records, bool for_server, std::string* error,
                bool ignore_known = false);
  bool Each(const HistoryFilter& filter, const RecordSink& each, std::string* error) override;
  std::optional<std::vector<SummaryRow>> Summary(const HistoryFilter& filter,
                                                 std::string* error) override;
  // Up to `limit` records that wait for the server, oldest first.
  std::optional<std::vector<DownloadRecord>> Waiting(int limit, std::string* error);
  // The server has these records.
  bool MarkAcknowledged(const std::vector<std::string>& record_ids, std::string* error);
  // The server refused these records for their content: they stay here, and wait no more.
  bool MarkRefused(const std::vector<std::string>& record_ids, std::string* error);
  // How many records wait for the server; -1 when it cannot be told.
  int WaitingCount();
  // Removes the records the server has acknowledged that started before `before` (UTC text as
  // stored); records waiting for it or refused by it stay. How many went, or nothing with
  // `error` set.
  std::optional<int> PruneAcknowledged(const std::string& before, std::string* error);

  // Whether steps of the schema were left by the open.
  bool migration_due() const;
  std::string MigrationText() const;
  // kLocked: another process kept the file's write lock for the whole busy wait.
  enum class Upgrade { kDone, kGaveWay, kLocked, kFailed };
  // Takes the steps left, in one transaction; gives way (and rolls back) when the close comes
  // or `record_waiting` is set.
  Upgrade Migrate(const std::atomic<bool>* record_waiting, std::string* error);

  // Puts every committed change in the file itself and empties its write-ahead log: a file
  // is let go only after it, since the log is found by the file's name, and whatever file
  // bears that name next would take the log for its own. False when readers or writers of
  // other processes held it up.
  bool CheckpointIntoFile(std::string* error);
  // Whether the open file still has a name somewhere (moved, or linked elsewhere); false when
  // every name is gone, or that cannot be told.
  bool HasNamesLeft() const;
  // Answers every query of this reader as if the file held `records` too (those it does not
  // hold already), without writing it: records set aside beside it.
  bool IncludeSetAside(const std::vector<DownloadRecord>& records, std::string* error);
  // The records written since the open, by any process.
  std::optional<std::vector<DownloadRecord>> RecordsAddedSinceOpen(std::string* error);

  const std::string& path() const { return path_; }
  // Whether a newer version made the file: it is read by the columns this one knows, and
  // every write is refused.
  bool newer_schema() const;
  std::string NewerSchemaText() const;
  // Whether the last write failed on damage found in the file.
  bool damaged() const { return damaged_; }
  // Whether the path still names the file opened: a history removed or replaced while a
  // station runs would otherwise take records no one can find.
  bool NamedByPath() const;

 private:
  SqliteStore(sqlite3* db, std::string path, const std::atomic<bool>* abandon);
  bool InsertOne(const DownloadRecord& record, bool for_server, bool ignore_known,
                 std::string* error);
  bool Execute(const char* sql, std::string* error);
  bool MarkSent(const std::vector<std::string>& record_ids, int mark, std::string* error);
  std::string ErrorText() const;
  // Sets each row's image path to its group's latest record's. False when a step fails.
  bool LookUpImagePaths(const SummaryBuilder& builder, std::vector<SummaryRow>& rows);
  // The records that meet `condition` (and its order), whose one parameter is `value`.
  std::optional<std::vector<DownloadRecord>> RecordsWhere(const std::string& condition,
                                                          std::int64_t value, std::string* error);
  // The stored columns to select, as this file's schema has them.
  std::string ReadColumns() const;

  sqlite3* db_;
  std::string path_;
  const std::atomic<bool>* abandon_;
  std::optional<platform::FileStamp> opened_;
  bool damaged_ = false;
  std::int64_t last_row_before_ = 0;
  bool every_column_ =
      false;  // reads through a view that has them all  // the last row when the file was opened
  int schema_ = kSqliteSchemaVersion;

 public:
  // Narrows a batch of record ids to those the server holds; false, with `error` set, when the
  // server could not be asked.
  using HeldIds = std::function<bool(std::vector<std::string>& ids, std::string* error)>;
  // Removes the records the server has acknowledged that started before `before` (UTC text as
  // stored) and that `held` keeps when given their ids, a batch at a time: an acknowledgement
  // says that a server took the record, not that the one asked holds it. How many went, or
  // nothing with `error` set; batches settled before a failure stay removed.
  std::optional<int> PruneHeld(const std::string& before, const HeldIds& held, std::string* error);
};

// Moves the damaged history at `path` (and its -wal and -shm) aside to
// "PATH.corrupt-<UTC time>", kept for whoever wants to rescue it; `warning` names both, with
// `why`. False, with `error` set, when it cannot be moved.
bool MoveDamagedHistoryAside(const std::string& path, const std::string& why, std::string* warning,
                             std::string* error);

}  // namespace brindle::records
