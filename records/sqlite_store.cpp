#include "records/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/utc_text.h"
#include "platform/utf8_path.h"
#include "records/history_location.h"

namespace brindle::records {

namespace {

// How long a write waits for another process's lock before it is given up; the writer
// thread waits, never the job.
constexpr auto kBusyStep = std::chrono::milliseconds(2);
constexpr int kBusySteps = 2500;  // 5 s

// Each step takes the schema from one version to the next; a new file takes them all.
constexpr const char* kMigrations[] = {
    // 1: the downloads.
    "CREATE TABLE downloads ("
    " record_id TEXT PRIMARY KEY NOT NULL, started_at TEXT NOT NULL, ended_at TEXT NOT NULL,"
    " station TEXT NOT NULL, front_end TEXT NOT NULL, tool_version TEXT NOT NULL,"
    " device_node TEXT NOT NULL, serial TEXT NOT NULL, port TEXT NOT NULL, vid_pid TEXT NOT NULL,"
    " image_path TEXT NOT NULL, image_size INTEGER NOT NULL, image_type TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL, chip_revision INTEGER, result TEXT NOT NULL,"
    " outcome_kind TEXT NOT NULL, block INTEGER NOT NULL, last_error TEXT NOT NULL,"
    " bytes_acknowledged INTEGER NOT NULL);"
    "CREATE INDEX downloads_started ON downloads(started_at);"
    "CREATE INDEX downloads_serial ON downloads(serial);"
    "CREATE INDEX downloads_sha256 ON downloads(image_sha256);",
    // 2: the spool for a server. NULL: kept here only; 0: waits for the server; 1: the
    // server has it. Records made before stay local.
    ("ALTER TABLE downloads ADD COLUMN sent_to_server INTEGER;"
     "CREATE INDEX downloads_waiting ON downloads(started_at) WHERE sent_to_server = 0;"),
    // 3: what the filters need; each keeps the records in time order within its value. The
    // summary reads the image's index alone, a fifth of the table, never the table.
    ("CREATE INDEX downloads_station ON downloads(station, started_at);"
     "CREATE INDEX downloads_result ON downloads(result, started_at);"
     "CREATE INDEX downloads_image ON downloads(image_sha256, started_at, result);"
     "DROP INDEX IF EXISTS downloads_sha256;"),
    // 4: an image path that was not UTF-8, in hex. sent_to_server may now also be 2: the
    // server refused the record for its content; it stays here only.
    "ALTER TABLE downloads ADD COLUMN image_path_hex TEXT NOT NULL DEFAULT '';",
    // 5: a record's attempt number counts the earlier records of its serial and image.
    "CREATE INDEX downloads_attempt ON downloads(serial, image_sha256, started_at, record_id);",
    // 6: what was written, who wrote it and for which work order.
    ("ALTER TABLE downloads ADD COLUMN written_sha256 TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE downloads ADD COLUMN operator_name TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE downloads ADD COLUMN work_order TEXT NOT NULL DEFAULT '';"),
    // 7: the summary reads each board's records together from this index alone, never the
    // table; it answers the attempt counts as the index it replaces did.
    ("CREATE INDEX downloads_board ON downloads(serial, image_sha256, started_at, record_id,"
     " station, result);"
     "DROP INDEX downloads_attempt;"),
};
static_assert(std::size(kMigrations) == kSqliteSchemaVersion);

int BusyHandler(void* context, int count) {
  const auto* abandon = static_cast<const std::atomic<bool>*>(context);
  // Measured, not counted in steps: on a loaded machine each step sleeps longer than asked.
  thread_local std::chrono::steady_clock::time_point waiting_since;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) waiting_since = now;
  if ((abandon != nullptr && abandon->load()) || now - waiting_since >= kBusyStep * kBusySteps) {
    return 0;
  }
  std::this_thread::sleep_for(kBusyStep);
  return 1;
}

// What a long statement gives way to: the close, and, for an upgrade a record does not need,
// a record waiting to be written.
struct GiveWay {
  const std::atomic<bool>* abandon = nullptr;
  const std::atomic<bool>* record_waiting = nullptr;
};

int GiveWayHandler(void* context) {
  const auto* give_way = static_cast<const GiveWay*>(context);
  const auto set = [](const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); };
  return set(give_way->abandon) || set(give_way->record_waiting) ? 1 : 0;
}

// Runs the schema's steps from `from` on in the open transaction, each giving way as
// `give_way` says (SQLITE_INTERRUPT); `step_failed` names the step that failed.
int RunMigrations(sqlite3* db, int from, const GiveWay& give_way, std::string* step_failed) {
  // Checked every few thousand virtual-machine steps: an index over a million records takes
  // seconds, and must not hold the close.
  sqlite3_progress_handler(db, 4096, GiveWayHandler, const_cast<GiveWay*>(&give_way));
  int code = SQLITE_OK;
  for (int step = from; step < kSqliteSchemaVersion && code == SQLITE_OK; ++step) {
    code = sqlite3_exec(db, kMigrations[step], nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
      *step_failed = std::string("migrating to schema ") + std::to_string(step + 1) + ": ";
    }
  }
  const std::string set_version =
      std::string("PRAGMA user_version = ") + std::to_string(kSqliteSchemaVersion);
  if (code == SQLITE_OK) code = sqlite3_exec(db, set_version.c_str(), nullptr, nullptr, nullptr);
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  return code;
}

bool IsDamage(int code) {
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

std::string StampNow() {
  const std::time_t now = std::time(nullptr);
  const std::tm utc = platform::UtcFields(now);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// A statement that finalises itself.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    code_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement_, nullptr);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return code_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return statement_; }
  void Text(int index, const std::string& value) {
    sqlite3_bind_text(statement_, index, value.c_str(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
  }
  void Int(int index, std::int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void Null(int index) { sqlite3_bind_null(statement_, index); }
  void Real(int index, double value) { sqlite3_bind_double(statement_, index, value); }
  int Step() { return sqlite3_step(statement_); }
  // Valid until the next step.
  std::string_view ColumnView(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
  }
  std::string ColumnText(int column) const {
    const auto* text = sqlite3_column_text(statement_, column);
    return text == nullptr ? std::string() : reinterpret_cast<const char*>(text);
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
  int code_ = SQLITE_OK;
};

// The columns the file's table has.
std::set<std::string, std::less<>> PresentColumns(sqlite3* db) {
  std::set<std::string, std::less<>> present;
  Statement columns(db, "SELECT name FROM pragma_table_info('downloads')");
  while (columns.ok() && columns.Step() == SQLITE_ROW) present.emplace(columns.ColumnText(0));
  return present;
}

// Whether the table has every column a record is written to: the later steps then only add
// indexes, which no write needs.
bool HasEveryColumn(sqlite3* db) {
  const auto present = PresentColumns(db);
  if (!present.contains("sent_to_server")) return false;
  return std::all_of(std::begin(kRecordFields), std::end(kRecordFields), [&](const auto& field) {
    return field.column.empty() || present.contains(field.column);
  });
}

// A row of the stored columns, in table order.
DownloadRecord RecordOfRow(const Statement& row) {
  DownloadRecord record;
  sqlite3_stmt* s = row.get();
  int column = 0;
  for (const auto& field : kRecordFields) {
    if (field.column.empty()) continue;
    const int at = column++;
    std::visit(
        [&](auto member) {
          auto& held = record.*member;
          using Held = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, std::string>) {
            held = row.ColumnText(at);
          } else if constexpr (std::is_same_v<Held, std::optional<std::int64_t>>) {
            if (sqlite3_column_type(s, at) != SQLITE_NULL) held = sqlite3_column_int64(s, at);
          } else if constexpr (std::is_same_v<Held, std::int64_t>) {
            held = sqlite3_column_int64(s, at);
          } else {
            held = sqlite3_column_double(s, at);
          }
        },
        field.member);
  }
  return record;
}

// Binds the stored columns from 1 on, in table order; answers the last index bound.
int BindRecord(Statement& insert, const DownloadRecord& record) {
  int i = 0;
  for (const auto& field : kRecordFields) {
    if (field.column.empty()) continue;
    ++i;
    std::visit(
        [&](auto member) {
          const auto& held = record.*member;
          using Held = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, std::string>) {
            insert.Text(i, held);
          } else if constexpr (std::is_same_v<Held, std::optional<std::int64_t>>) {
            if (held) {
              insert.Int(i, *held);
            } else {
              insert.Null(i);
            }
          } else if constexpr (std::is_same_v<Held, std::int64_t>) {
            insert.Int(i, held);
          } else {
            insert.Real(i, held);
          }
        },
        field.member);
  }
  return i;
}

// Every row of a bound SELECT of the record columns; nothing when a step fails.
std::optional<std::vector<DownloadRecord>> RecordsOf(Statement& select) {
  std::vector<DownloadRecord> records;
  int code = SQLITE_ROW;
  while ((code = select.Step()) == SQLITE_ROW) records.push_back(RecordOfRow(select));
  if (code != SQLITE_DONE) return std::nullopt;
  return records;
}

// Opens the file and brings its schema to this version. The SQLite result code of the
// failure, SQLITE_OK on success.
int OpenAndMigrate(const std::string& path, const std::atomic<bool>* abandon, bool leave_indexes,
                   sqlite3** out, std::string* error) {
  sqlite3* db = nullptr;
  int code =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const auto fail = [&](const std::string& what) {
    code = sqlite3_extended_errcode(db) & 0xFF;
    *error = path + ": " + what + sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return code == SQLITE_OK ? SQLITE_ERROR : code;
  };
  if (code != SQLITE_OK) return fail("");
  sqlite3_busy_handler(db, BusyHandler, const_cast<std::atomic<bool>*>(abandon));
  sqlite3_extended_result_codes(db, 1);
  // WAL: readers never wait for the writer, and each commit appends without rewriting; a
  // commit is then durable at the next checkpoint (synchronous=NORMAL), not lost by a crash
  // of the program, only by one of the machine.
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return fail("");
  }
  int version = 0;
  {
    Statement read(db, "PRAGMA user_version");
    if (!read.ok() || read.Step() != SQLITE_ROW) return fail("");
    version = sqlite3_column_int(read.get(), 0);
  }
  // A newer schema is left as it is: it is read by the columns this version knows, and
  // never written. Steps that only index are left for later when the open may leave them.
  if (version < kSqliteSchemaVersion && !(leave_indexes && version > 0 && HasEveryColumn(db))) {
    // Another process may be migrating the same file: the version is read again under the
    // write lock.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(sqlite3_db_readonly(db, "main") == 1 ? "read-only: " : "");
    }
    int from = 0;
    {
      // Finished before the steps: a statement still reading stops DROP INDEX.
      Statement again(db, "PRAGMA user_version");
      if (!again.ok() || again.Step() != SQLITE_ROW) return fail("");
      from = sqlite3_column_int(again.get(), 0);
    }
    std::string failure;
    if (RunMigrations(db, from, GiveWay{.abandon = abandon}, &failure) != SQLITE_OK) {
      return fail(failure);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("");
  }
  *out = db;
  return SQLITE_OK;
}

// Turning a file to WAL, or migrating it, takes the write lock while holding a read lock; when
// another connection holds the write lock, SQLite answers "locked" at once rather than wait,
// since waiting could deadlock. Programs opening one new file together meet that: the open is
// tried again for as long as a busy wait would last.
int OpenWaitingForLock(const std::string& path, const std::atomic<bool>* abandon,
                       bool leave_indexes, sqlite3** out, std::string* error) {
  for (int tries = 1;; ++tries) {
    const int code = OpenAndMigrate(path, abandon, leave_indexes, out, error);
    if (code != SQLITE_BUSY || tries >= kBusySteps || (abandon != nullptr && abandon->load())) {
      return code;
    }
    std::this_thread::sleep_for(kBusyStep);
  }
}

// A file name as a SQLite URI with `parameters`: the characters a URI gives a meaning of
// its own are escaped.
std::string UriOf(const std::string& path, const std::string& parameters) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '?' || c == '#' || c == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + "?" + parameters;
}

// Opens `uri` read-only and reads the schema version, which reads the file's header: damage
// shows here. The SQLite extended result code; SQLITE_OK with `*out` set on success.
int OpenReadOnly(const std::string& path, const std::string& uri, sqlite3** out, int* schema,
                 std::string* error) {
  sqlite3* db = nullptr;
  // A reader is used by one thread at a time: without the connection's mutex, the summary's
  // millions of column reads each skip a lock.
  int code = sqlite3_open_v2(uri.c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, BusyHandler, nullptr);
    Statement read(db, "PRAGMA user_version");
    code = read.ok() && read.Step() == SQLITE_ROW ? SQLITE_OK : sqlite3_extended_errcode(db);
    if (code == SQLITE_OK) *schema = sqlite3_column_int(read.get(), 0);
  }
  if (code == SQLITE_OK) {
    *out = db;
    return code;
  }
  *error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  sqlite3_close_v2(db);
  return code;
}

}  // namespace

bool MoveDamagedHistoryAside(const std::string& path, const std::string& why, std::string* warning,
                             std::string* error) {
  // Kept for whoever wants to rescue it, out of the way of the records to come.
  const std::string aside = path + ".corrupt-" + StampNow();
  std::error_code moved;
  std::filesystem::rename(platform::PathOfUtf8(path), platform::PathOfUtf8(aside), moved);
  if (moved) {
    *error = why + "; it could not be moved aside: " + moved.message();
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::rename(platform::PathOfUtf8(path + suffix),
                            platform::PathOfUtf8(aside + suffix), ignored);
  }
  *warning = path + " was damaged (" + why + "); moved it to " + aside +
             " and started a new history in " + path;
  return true;
}

std::unique_ptr<SqliteStore> SqliteStore::Open(const std::string& path,
                                               const std::atomic<bool>* abandon, std::string* error,
                                               std::string* warning, bool leave_indexes) {
  std::error_code made;
  const std::filesystem::path parent = platform::PathOfUtf8(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, made);
  sqlite3* db = nullptr;
  int code = OpenWaitingForLock(path, abandon, leave_indexes, &db, error);
  // A file that never was a database (an image named by mistake) is no damaged history: it
  // is left where it is.
  if (IsDamage(code) && !HasSqliteHeader(path)) {
    *error = path + ": not a SQLite database; it is left as it is";
    return nullptr;
  }
  if (IsDamage(code)) {
    if (!MoveDamagedHistoryAside(path, *error, warning, error)) return nullptr;
    error->clear();
    code = OpenWaitingForLock(path, abandon, leave_indexes, &db, error);
  }
  if (code != SQLITE_OK) return nullptr;
  auto store = std::unique_ptr<SqliteStore>(new SqliteStore(db, path, abandon));
  Statement read(db, "PRAGMA user_version");
  if (read.ok() && read.Step() == SQLITE_ROW) store->schema_ = sqlite3_column_int(read.get(), 0);
  // The records this open adds are those after it.
  Statement last(db, "SELECT coalesce(max(rowid), 0) FROM downloads");
  if (last.ok() && last.Step() == SQLITE_ROW)
    store->last_row_before_ = sqlite3_column_int64(last.get(), 0);
  return store;
}

bool SqliteStore::migration_due() const {
  return schema_ < kSqliteSchemaVersion;
}

std::string SqliteStore::MigrationText() const {
  return path_ + " is at schema " + std::to_string(schema_) + ": its upgrade to schema " +
         std::to_string(kSqliteSchemaVersion) + " (indexes for the queries)";
}

SqliteStore::Upgrade SqliteStore::Migrate(const std::atomic<bool>* record_waiting,
                                          std::string* error) {
  if (!Execute("BEGIN IMMEDIATE", error)) {
    return (sqlite3_errcode(db_) & 0xFF) == SQLITE_BUSY ? Upgrade::kLocked : Upgrade::kFailed;
  }
  int from = kSqliteSchemaVersion;
  {
    // Read again under the write lock: another process may have done it. Finished before the
    // steps: a statement still reading stops DROP INDEX.
    Statement again(db_, "PRAGMA user_version");
    if (again.ok() && again.Step() == SQLITE_ROW) from = sqlite3_column_int(again.get(), 0);
  }
  std::string step_failed;
  const GiveWay give_way{.abandon = abandon_, .record_waiting = record_waiting};
  const int code =
      from < kSqliteSchemaVersion ? RunMigrations(db_, from, give_way, &step_failed) : SQLITE_OK;
  if (code != SQLITE_OK || !Execute("COMMIT", error)) {
    if (code != SQLITE_OK) *error = path_ + ": " + step_failed + sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return code == SQLITE_INTERRUPT ? Upgrade::kGaveWay : Upgrade::kFailed;
  }
  schema_ = std::max(from, kSqliteSchemaVersion);
  return Upgrade::kDone;
}

bool SqliteStore::CheckpointIntoFile(std::string* error) {
  int in_log = 0;
  int copied = 0;
  // Truncated, not only copied: a log left with frames would be taken for the next file's
  // under the same name.
  const int code =
      sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &in_log, &copied);
  if (code == SQLITE_OK && in_log <= 0) return true;
  *error = ErrorText();
  return false;
}

bool SqliteStore::HasNamesLeft() const {
  if (!opened_) return false;
  const auto names = platform::NamesLeftOfOpenFile(*opened_);
  return names && *names > 0;
}

bool SqliteStore::IncludeSetAside(const std::vector<DownloadRecord>& records, std::string* error) {
  if (records.empty()) return true;
  // Held in this connection's own temporary store, which a read-only file still has; the view
  // stands in for the table in every query, and a record the file has too is the file's.
  const std::string columns = StoredColumnList() + ", sent_to_server";
  const std::string create = "CREATE TEMP TABLE set_aside (" + columns + ")";
  if (!Execute(create.c_str(), error)) return false;
  std::string sql = "INSERT INTO temp.set_aside VALUES (";
  for (int i = 1; i <= StoredColumnCount() + 1; ++i) sql += i == 1 ? "?" : ", ?";
  sql += ")";
  Statement insert(db_, sql);
  if (!insert.ok()) {
    *error = ErrorText();
    return false;
  }
  for (const auto& record : records) {
    insert.Null(BindRecord(insert, record) + 1);
    if (insert.Step() != SQLITE_DONE) {
      *error = ErrorText();
      return false;
    }
    sqlite3_reset(insert.get());
  }
  const std::string view = "CREATE TEMP VIEW downloads AS SELECT " + ReadColumns() +
                           ", sent_to_server FROM main.downloads UNION ALL SELECT " + columns +
                           " FROM temp.set_aside WHERE record_id NOT IN (SELECT record_id FROM "
                           "main.downloads)";
  if (!Execute(view.c_str(), error)) return false;
  // The view has every column, whatever the file's schema.
  every_column_ = true;
  return true;
}

std::optional<std::vector<DownloadRecord>> SqliteStore::RecordsAddedSinceOpen(std::string* error) {
  return RecordsWhere("rowid > ? ORDER BY rowid", last_row_before_, error);
}

std::optional<std::vector<DownloadRecord>> SqliteStore::RecordsWhere(const std::string& condition,
                                                                     std::int64_t value,
                                                                     std::string* error) {
  Statement select(db_, "SELECT " + ReadColumns() + " FROM downloads WHERE " + condition);
  if (!select.ok()) {
    *error = ErrorText();
    return std::nullopt;
  }
  select.Int(1, value);
  auto records = RecordsOf(select);
  if (!records) *error = ErrorText();
  return records;
}

bool SqliteStore::newer_schema() const {
  return schema_ > kSqliteSchemaVersion;
}

std::string SqliteStore::NewerSchemaText() const {
  return path_ + ": made by a newer version of brindleiap (schema " + std::to_string(schema_) +
         ", this one knows " + std::to_string(kSqliteSchemaVersion) + ")";
}

std::unique_ptr<SqliteStore> SqliteStore::OpenForReading(const std::string& path,
                                                         std::string* error, int* schema) {
  sqlite3* db = nullptr;
  int code = OpenReadOnly(path, UriOf(path, "mode=ro"), &db, schema, error);
  // A WAL file read by a user who may not write its folder: with no -wal file there is no
  // change a writer has not put in the file itself, and nobody is writing it now, so the
  // file is read as it is, without the shared memory a reader of WAL otherwise makes.
  const bool cannot_share = code == SQLITE_READONLY_DIRECTORY || code == SQLITE_CANTOPEN ||
                            (code & 0xFF) == SQLITE_READONLY;
  std::error_code ignored;
  if (cannot_share && !std::filesystem::exists(platform::PathOfUtf8(path + "-wal"), ignored)) {
    error->clear();
    code = OpenReadOnly(path, UriOf(path, "mode=ro&immutable=1"), &db, schema, error);
  }
  if (code != SQLITE_OK) return nullptr;
  auto store = std::unique_ptr<SqliteStore>(new SqliteStore(db, path, nullptr));
  store->schema_ = *schema;
  return store;
}

std::string SqliteStore::ReadColumns() const {
  if (schema_ >= kSqliteSchemaVersion || every_column_) return StoredColumnList();
  // An older file read as it is, without migrating it: what it lacks reads as empty.
  const auto present = PresentColumns(db_);
  std::string list;
  for (const auto& field : kRecordFields) {
    if (field.column.empty()) continue;
    if (!list.empty()) list += ", ";
    if (field.added_later && !present.contains(field.column)) list += "'' AS ";
    list += field.column;
  }
  return list;
}

bool SqliteStore::Writable(const std::string& path) {
  sqlite3* db = nullptr;
  bool writable = false;
  if (sqlite3_open_v2(UriOf(path, "mode=rw").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                      nullptr) == SQLITE_OK &&
      sqlite3_db_readonly(db, "main") == 0) {
    // Taking the write lock makes the WAL files if they are missing; a lock another process
    // holds says as much as one taken.
    const int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    writable = code == SQLITE_OK || code == SQLITE_BUSY;
    if (code == SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_close_v2(db);
  return writable;
}

SqliteStore::SqliteStore(sqlite3* db, std::string path, const std::atomic<bool>* abandon)
    : db_(db), path_(std::move(path)), abandon_(abandon) {
  if (const auto info = platform::LookAt(path_)) opened_ = info->stamp;
}

bool SqliteStore::NamedByPath() const {
  const auto now = platform::LookAt(path_);
  return opened_ && now && now->stamp.SameFile(*opened_);
}

SqliteStore::~SqliteStore() {
  // A file moved while open is not checkpointed by its close, and its log would stay under
  // the old name: what it holds goes into the file first, best effort.
  std::string ignored;
  if (opened_ && !NamedByPath()) CheckpointIntoFile(&ignored);
  sqlite3_close_v2(db_);
}

std::string SqliteStore::ErrorText() const {
  return path_ + ": " + sqlite3_errmsg(db_);
}

bool SqliteStore::Execute(const char* sql, std::string* error) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  *error = ErrorText();
  return false;
}

bool SqliteStore::Insert(const DownloadRecord& record, bool for_server, std::string* error) {
  return InsertOne(record, for_server, false, error);
}

bool SqliteStore::InsertOne(const DownloadRecord& record, bool for_server, bool ignore_known,
                            std::string* error) {
  if (newer_schema()) {
    *error = NewerSchemaText();
    return false;
  }
  std::string sql = ignore_known ? "INSERT OR IGNORE INTO downloads (" : "INSERT INTO downloads (";
  sql += StoredColumnList();
  sql += ", sent_to_server) VALUES (";
  for (int i = 1; i <= StoredColumnCount() + 1; ++i) sql += i == 1 ? "?" : ", ?";
  sql += ")";
  Statement insert(db_, sql);
  if (!insert.ok()) {
    *error = ErrorText();
    return false;
  }
  int i = BindRecord(insert, record);
  if (for_server) {
    insert.Int(++i, 0);
  } else {
    insert.Null(++i);
  }
  if (insert.Step() != SQLITE_DONE) {
    *error = ErrorText();
    return false;
  }
  return true;
}

int SqliteStore::InsertAll(const std::vector<DownloadRecord>& records, bool for_server,
                           std::string* error, bool ignore_known) {
  damaged_ = false;
  const auto failed = [&] {
    damaged_ = IsDamage(sqlite3_errcode(db_));
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
  };
  if (!Execute("BEGIN IMMEDIATE", error)) return failed();
  for (const auto& record : records) {
    if (!InsertOne(record, for_server, ignore_known, error)) return failed();
  }
  if (!Execute("COMMIT", error)) return failed();
  return static_cast<int>(records.size());
}

bool SqliteStore::Each(const HistoryFilter& filter, const RecordSink& each, std::string* error) {
  const WhereClause where = BuildListing(
      filter, ReadColumns(), [](int) { return std::string("?"); }, "");
  Statement select(db_, where.sql);
  if (!select.ok()) {
    *error = ErrorText();
    return false;
  }
  for (std::size_t i = 0; i < where.values.size(); ++i) {
    select.Text(static_cast<int>(i + 1), where.values[i]);
  }
  int code = SQLITE_ROW;
  while ((code = select.Step()) == SQLITE_ROW) {
    DownloadRecord record = RecordOfRow(select);
    if (filter.attempts) record.attempt = sqlite3_column_int64(select.get(), StoredColumnCount());
    if (!each(record)) return true;
  }
  if (code == SQLITE_DONE) return true;
  *error = ErrorText();
  return false;
}

std::optional<std::vector<SummaryRow>> SqliteStore::Summary(const HistoryFilter& filter,
                                                            std::string* error) {
  // Grouped here over records read in serial order, which an index gives without sorting:
  // SQLite would group per board in a temporary B-tree of every record.
  const WhereClause scan = BuildSummaryScan(
      filter, "date(started_at, 'localtime')", [](int) { return std::string("?"); }, "");
  Statement select(db_, scan.sql);
  if (!select.ok()) {
    *error = ErrorText();
    return std::nullopt;
  }
  for (std::size_t i = 0; i < scan.values.size(); ++i) {
    select.Text(static_cast<int>(i + 1), scan.values[i]);
  }
  SummaryBuilder builder(filter.by_station, true);
  int code = SQLITE_ROW;
  while ((code = select.Step()) == SQLITE_ROW) {
    builder.Add(SummaryFacts{.day = select.ColumnView(0),
                             .key = select.ColumnView(1),
                             .serial = select.ColumnView(2),
                             .started_at = select.ColumnView(3),
                             .record_id = select.ColumnView(4),
                             .result = select.ColumnView(5)});
  }
  if (code != SQLITE_DONE) {
    *error = ErrorText();
    return std::nullopt;
  }
  std::vector<SummaryRow> rows = builder.Rows();
  if (!filter.by_station && !LookUpImagePaths(builder, rows)) {
    *error = ErrorText();
    return std::nullopt;
  }
  return rows;
}

bool SqliteStore::LookUpImagePaths(const SummaryBuilder& builder, std::vector<SummaryRow>& rows) {
  // The latest record's path, looked up once per row rather than read with every record.
  Statement latest(db_,
                   "SELECT image_path FROM downloads WHERE image_sha256 = ? AND started_at = ?"
                   " ORDER BY record_id DESC LIMIT 1");
  if (!latest.ok()) return false;
  for (SummaryRow& row : rows) {
    latest.Text(1, row.image_sha256);
    latest.Text(2, builder.LatestStartOf(row));
    const int code = latest.Step();
    if (code == SQLITE_ROW) row.image_path = latest.ColumnText(0);
    if (code != SQLITE_ROW && code != SQLITE_DONE) return false;
    sqlite3_reset(latest.get());
  }
  return true;
}

std::optional<std::vector<DownloadRecord>> SqliteStore::Waiting(int limit, std::string* error) {
  return RecordsWhere("sent_to_server = 0 ORDER BY started_at LIMIT ?", limit, error);
}

bool SqliteStore::MarkAcknowledged(const std::vector<std::string>& record_ids, std::string* error) {
  return MarkSent(record_ids, 1, error);
}

bool SqliteStore::MarkRefused(const std::vector<std::string>& record_ids, std::string* error) {
  return MarkSent(record_ids, 2, error);
}

bool SqliteStore::MarkSent(const std::vector<std::string>& record_ids, int mark_value,
                           std::string* error) {
  if (newer_schema()) {
    *error = NewerSchemaText();
    return false;
  }
  if (!Execute("BEGIN IMMEDIATE", error)) return false;
  Statement mark(db_, "UPDATE downloads SET sent_to_server = ? WHERE record_id = ?");
  bool ok = mark.ok();
  for (const auto& id : record_ids) {
    if (!ok) break;
    mark.Int(1, mark_value);
    mark.Text(2, id);
    ok = mark.Step() == SQLITE_DONE;
    sqlite3_reset(mark.get());
  }
  if (!ok) {
    *error = ErrorText();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return Execute("COMMIT", error);
}

std::optional<int> SqliteStore::PruneAcknowledged(const std::string& before, std::string* error) {
  if (newer_schema()) {
    *error = NewerSchemaText();
    return std::nullopt;
  }
  if (!Execute("BEGIN IMMEDIATE", error)) return std::nullopt;
  Statement prune(db_, "DELETE FROM downloads WHERE sent_to_server = 1 AND started_at < ?");
  bool ok = prune.ok();
  if (ok) {
    prune.Text(1, before);
    ok = prune.Step() == SQLITE_DONE;
  }
  if (!ok) {
    *error = ErrorText();
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::nullopt;
  }
  const int removed = sqlite3_changes(db_);
  if (!Execute("COMMIT", error)) return std::nullopt;
  return removed;
}

int SqliteStore::WaitingCount() {
  Statement count(db_, "SELECT count(*) FROM downloads WHERE sent_to_server = 0");
  if (!count.ok() || count.Step() != SQLITE_ROW) return -1;
  return sqlite3_column_int(count.get(), 0);
}

std::optional<int> SqliteStore::PruneHeld(const std::string& before, const HeldIds& held,
                                          std::string* error) {
  constexpr int kBatch = 1000;
  if (newer_schema()) {
    *error = NewerSchemaText();
    return std::nullopt;
  }
  int removed = 0;
  std::string after;  // ids come in order, a batch after the last one's
  for (;;) {
    std::vector<std::string> ids;
    {
      Statement list(db_,
                     "SELECT record_id FROM downloads WHERE sent_to_server = 1 AND started_at < ?"
                     " AND record_id > ? ORDER BY record_id LIMIT ?");
      if (!list.ok()) {
        *error = ErrorText();
        return std::nullopt;
      }
      list.Text(1, before);
      list.Text(2, after);
      list.Int(3, kBatch);
      int code = SQLITE_ROW;
      while ((code = list.Step()) == SQLITE_ROW) ids.push_back(list.ColumnText(0));
      if (code != SQLITE_DONE) {
        *error = ErrorText();
        return std::nullopt;
      }
    }
    if (ids.empty()) return removed;
    const bool last_batch = ids.size() < kBatch;
    after = ids.back();
    // The server is asked outside any transaction: the file is locked only while it changes.
    if (!held(ids, error)) return std::nullopt;
    if (!ids.empty()) {
      if (!Execute("BEGIN IMMEDIATE", error)) return std::nullopt;
      Statement prune(db_,
                      "DELETE FROM downloads WHERE record_id = ? AND sent_to_server = 1"
                      " AND started_at < ?");
      bool ok = prune.ok();
      for (const auto& id : ids) {
        if (!ok) break;
        prune.Text(1, id);
        prune.Text(2, before);
        ok = prune.Step() == SQLITE_DONE;
        removed += ok ? sqlite3_changes(db_) : 0;
        sqlite3_reset(prune.get());
      }
      if (!ok) {
        *error = ErrorText();
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::nullopt;
      }
      if (!Execute("COMMIT", error)) return std::nullopt;
    }
    if (last_batch) return removed;
  }
}

}  // namespace brindle::records
