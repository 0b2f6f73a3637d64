/*
 * Keeps download records in a PostgreSQL database that several stations can write to. A connection
 * is started first, then driven step by step until it is up, and the schema is checked or migrated
 * before the store counts as ready; after that, Send and Query turn records into SQL and rows back
 * into records. Statements with parameters go through Run, which sleeps in Wait, and Wait watches
 * a caller's flag so that a closing program is not held up. Failures come back as a false or empty
 * result with a text in the error argument.
 */
#include "history/postgres_store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cstring>
#include <deque>

#include "history/record_columns.h"

namespace brindle::history {

namespace {

// Kept as text because libpq takes its connection parameters as strings; ConnectTimeoutSeconds
// converts it to a number.
constexpr const char* kDefaultConnectTimeout = "5";
// A server that takes a statement and then says nothing is given up on after this long.
constexpr auto kStatementDeadline = std::chrono::seconds(30);
// The longest single sleep in Wait, and so roughly how late a raised flag is noticed.
constexpr auto kPollStep = std::chrono::milliseconds(20);
// Every station migrating at once takes turns on this lock.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7431005018)";

// Entry i takes a database from schema i to i + 1. A database that has passed an entry does not
// run it again, so a change to the tables belongs in a new entry at the end, together with a
// higher kPostgresSchemaVersion.
constexpr const char* kMigrations[] = {
    // 1: the downloads.
    "CREATE TABLE downloads ("
    " record_id uuid PRIMARY KEY, started_at timestamptz NOT NULL, ended_at timestamptz NOT NULL,"
    " station text NOT NULL, front_end text NOT NULL, tool_version text NOT NULL,"
    " device_node text NOT NULL, serial text NOT NULL, port text NOT NULL, vid_pid text NOT NULL,"
    " image_path text NOT NULL, image_size bigint NOT NULL, image_type text NOT NULL,"
    " image_sha256 text NOT NULL, chip_revision integer, result text NOT NULL,"
    " outcome_kind text NOT NULL, block integer NOT NULL, last_error text NOT NULL,"
    " bytes_acknowledged bigint NOT NULL);"
    "CREATE INDEX downloads_started ON downloads(started_at);"
    "CREATE INDEX downloads_serial ON downloads(serial);"
    "CREATE INDEX downloads_sha256 ON downloads(image_sha256);",
};
// PrepareSchema indexes the array by schema number up to this version: a larger version would read
// past the end, a smaller one would leave the last entries unrun.
static_assert(std::size(kMigrations) == kPostgresSchemaVersion);

// The SQL type of each record column, for the text values sent.
constexpr const char* kCasts[kRecordColumnCount] = {"::uuid",
                                                    "::timestamptz",
                                                    "::timestamptz",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    "::bigint",
                                                    "",
                                                    "",
                                                    "::integer",
                                                    "",
                                                    "",
                                                    "::integer",
                                                    "",
                                                    "::bigint"};

// With 20 columns a full statement carries 2000 parameters, well under the 65535 that the
// PostgreSQL protocol can count. Check that product before raising this.
constexpr int kRowsPerInsert = 100;

// Selected as the SQLite store keeps them: times in UTC text, the id as text.
std::string SelectColumns() {
  // T and Z stand in double quotes so that to_char copies them as they are, and the closing
  // parenthesis ends the to_char call opened before it. The result has the same shape as
  // UtcText's.
  const char* kUtc = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
  // Converting to UTC first keeps the session's time zone out of the text. The order of the
  // columns here is the order of the indexes in RecordOfRow; change both together.
  std::string columns = "record_id::text, to_char(started_at AT TIME ZONE 'UTC', ";
  columns += kUtc;
  columns += ", to_char(ended_at AT TIME ZONE 'UTC', ";
  columns += kUtc;
  columns +=
      ", station, front_end, tool_version, device_node, serial, port, vid_pid, image_path, "
      "image_size, image_type, image_sha256, chip_revision, result, outcome_kind, block, "
      "last_error, bytes_acknowledged";
  return columns;
}

// Reads the columns by position, as SelectColumns lists them. NULL becomes an empty text or 0,
// except for the chip revision.
HistoryRecord RecordOfRow(const std::vector<std::optional<std::string>>& row) {
  const auto text = [&](int i) { return row[i].value_or(""); };
  const auto number = [&](int i) { return row[i] ? std::stoll(*row[i]) : 0LL; };
  HistoryRecord record;
  record.record_id = text(0);
  record.started_at = text(1);
  record.ended_at = text(2);
  record.station = text(3);
  record.front_end = text(4);
  record.tool_version = text(5);
  record.device_node = text(6);
  record.serial = text(7);
  record.port = text(8);
  record.vid_pid = text(9);
  record.image_path = text(10);
  record.image_size = number(11);
  record.image_type = text(12);
  record.image_sha256 = text(13);
  // Only this field can tell "not known" from 0, so NULL leaves it unset where number would give
  // 0.
  if (row[14]) record.chip_revision = static_cast<int>(number(14));
  record.result = text(15);
  record.outcome_kind = text(16);
  record.block = static_cast<int>(number(17));
  record.last_error = text(18);
  record.bytes_acknowledged = number(19);
  return record;
}

// libpq's messages end with a line end; ours do not.
std::string Trimmed(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Owns the array that PQconninfoParse returns and frees it on every way out of the function. What
// Value returns points into that array, so it must be used or copied while this object lives.
struct ParsedUrl {
  PQconninfoOption* options = nullptr;
  ~ParsedUrl() {
    if (options != nullptr) PQconninfoFree(options);
  }
  // A null result means either that the keyword is unknown or that the URL gives it no value;
  // callers test for null before reading.
  const char* Value(const char* keyword) const {
    for (const auto* option = options; option != nullptr && option->keyword != nullptr; ++option) {
      if (std::strcmp(option->keyword, keyword) == 0) return option->val;
    }
    return nullptr;
  }
};

}  // namespace

// Looks at the prefix alone, to tell a server from a file path; whether the rest can be parsed is
// for CheckServerUrl to find out.
bool IsServerUrl(const std::string& text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// Returns an empty text when the URL is acceptable, otherwise the rest of a sentence that the
// caller begins, as StartConnecting does with "--history ".
std::string CheckServerUrl(const std::string& url) {
  ParsedUrl parsed;
  char* message = nullptr;
  parsed.options = PQconninfoParse(url.c_str(), &message);
  // libpq's own message may quote the URL, password and all: it is not passed on.
  if (message != nullptr) PQfreemem(message);
  if (parsed.options == nullptr) return "is not a PostgreSQL URL that libpq can read";
  // The parser fills in no defaults, so a password found here was written in the URL itself, be it
  // before the host or as a query parameter.
  const char* password = parsed.Value("password");
  if (password != nullptr && password[0] != '\0') {
    return "holds a password; give it in ~/.pgpass or in the file PGPASSFILE names, never in "
           "the URL";
  }
  return {};
}

// Builds the name used in error messages from host, port and database only, so neither user nor
// password can appear in it. Host db1, port 5433 and database plant give "PostgreSQL
// db1:5433/plant"; parts that are not given are left out, except the host, which reads
// "localhost".
std::string DescribeServer(const std::string& url) {
  ParsedUrl parsed;
  char* message = nullptr;
  parsed.options = PQconninfoParse(url.c_str(), &message);
  if (message != nullptr) PQfreemem(message);
  if (parsed.options == nullptr) return "the PostgreSQL server";
  const char* host = parsed.Value("host");
  const char* port = parsed.Value("port");
  const char* database = parsed.Value("dbname");
  std::string text = "PostgreSQL ";
  text += host != nullptr && host[0] != '\0' ? host : "localhost";
  if (port != nullptr && port[0] != '\0') {
    text += ':';
    text += port;
  }
  if (database != nullptr && database[0] != '\0') {
    text += '/';
    text += database;
  }
  return text;
}

namespace {

// libpq enforces connect_timeout only in its blocking connect; ours polls, so that a closing
// program need not wait it out, and so it takes the timeout from the URL itself.
int ConnectTimeoutSeconds(pg_conn* connection) {
  int seconds = std::atoi(kDefaultConnectTimeout);
  // Asks the connection, not the URL, for its options: the default and the URL's own setting are
  // already merged there.
  PQconninfoOption* options = PQconninfo(connection);
  for (const auto* option = options; option != nullptr && option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr) {
      // At least one second, so that the deadline is not over at once: 12 stays 12, while 0 or a
      // text without a number becomes 1.
      seconds = std::max(1, std::atoi(option->val));
    }
  }
  if (options != nullptr) PQconninfoFree(options);
  return seconds;
}

}  // namespace

// The blocking form: with no give_way flag it stays in FinishConnecting until the store is ready,
// the attempt fails, the deadline passes or abandon is raised. A store that did not become ready
// is destroyed here, which closes its connection.
std::unique_ptr<PostgresStore> PostgresStore::Connect(const std::string& url,
                                                      const std::atomic<bool>* abandon,
                                                      std::string* error) {
  auto store = StartConnecting(url, abandon, error);
  if (!store || store->FinishConnecting(nullptr, error) != Connecting::kReady) return nullptr;
  return store;
}

// Returns as soon as the attempt is under way; the store must not be used for Send or Query until
// FinishConnecting has answered kReady. Null means a refused URL or no memory. An attempt that
// failed at once still yields a store, and FinishConnecting reports the failure.
std::unique_ptr<PostgresStore> PostgresStore::StartConnecting(const std::string& url,
                                                              const std::atomic<bool>* abandon,
                                                              std::string* error) {
  const std::string problem = CheckServerUrl(url);
  const std::string server = DescribeServer(url);
  if (!problem.empty()) {
    *error = "--history " + problem;
    return nullptr;
  }
  // Keywords before the URL are defaults it may override; libpq expands the URL in place.
  const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {kDefaultConnectTimeout, "brindleiap", url.c_str(), nullptr};
  // The last argument lets libpq expand the URL given as dbname into its separate settings.
  PGconn* connection = PQconnectStartParams(keywords, values, 1);
  if (connection == nullptr) {
    *error = server + ": out of memory";
    return nullptr;
  }
  return std::unique_ptr<PostgresStore>(
      new PostgresStore(connection, abandon, server, ConnectTimeoutSeconds(connection)));
}

// Takes over the connection, which the destructor closes, but only borrows the abandon flag, which
// must outlive the store. The connect deadline runs from here, not from the first
// FinishConnecting. libpq wants a fresh attempt treated as if the last poll had asked to write,
// hence the first value of polling_.
PostgresStore::PostgresStore(pg_conn* connection, const std::atomic<bool>* abandon,
                             std::string server, int timeout_seconds)
    : connection_(connection),
      abandon_(abandon),
      server_(std::move(server)),
      timeout_seconds_(timeout_seconds),
      connect_deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds)),
      polling_(PGRES_POLLING_WRITING) {}

// Drives the connection until it is ready, has failed, or give_way is raised. In the last case it
// returns kPending with polling_ and the deadline kept, so a later call goes on where this one
// stopped; once ready, further calls return at once.
PostgresStore::Connecting PostgresStore::FinishConnecting(const std::atomic<bool>* give_way,
                                                          std::string* error) {
  while (!ready_) {
    if (PQstatus(connection_) == CONNECTION_BAD || polling_ == PGRES_POLLING_FAILED) {
      *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
      return Connecting::kFailed;
    }
    if (polling_ == PGRES_POLLING_OK) {
      // The schema statements come before ready_ is set, so kReady also means that the tables can
      // be used. They run under the statement deadline, not the connect deadline.
      if (!PrepareSchema(error)) return Connecting::kFailed;
      ready_ = true;
      break;
    }
    if (!Wait(polling_ == PGRES_POLLING_WRITING, connect_deadline_, give_way)) {
      // Wait returns false for three reasons without saying which. If neither abandon nor the
      // deadline explains it, give_way was raised, and the attempt is left intact.
      const bool abandoned = abandon_ != nullptr && abandon_->load();
      if (!abandoned && std::chrono::steady_clock::now() < connect_deadline_) {
        return Connecting::kPending;
      }
      *error =
          server_ + (abandoned ? ": given up"
                               : ": no answer within " + std::to_string(timeout_seconds_) + " s");
      return Connecting::kFailed;
    }
    polling_ = PQconnectPoll(connection_);
  }
  return Connecting::kReady;
}

PostgresStore::~PostgresStore() {
  PQfinish(connection_);
}

// Asks libpq's own state and sends nothing: a server that went away shows up only after some call
// on this connection has run into it.
bool PostgresStore::Lost() const {
  return PQstatus(connection_) == CONNECTION_BAD;
}

// Sleeps until the socket can be written or read, in short steps so that the flags are looked at
// in between. True tells the caller to let libpq go on; false means a flag was raised or the
// deadline has passed. A raised flag wins even if data is ready.
bool PostgresStore::Wait(bool write, std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>* give_way) {
  for (;;) {
    if (abandon_ != nullptr && abandon_->load()) return false;
    if (give_way != nullptr && give_way->load()) return false;
    // The socket is asked for anew in each round, as libpq may replace it while connecting.
    pollfd socket{.fd = PQsocket(connection_),
                  .events = static_cast<short>(write ? POLLOUT : POLLIN),
                  .revents = 0};
    if (socket.fd < 0) return true;  // libpq reports the failure itself
    // One look even when the deadline has passed: the answer may have come meanwhile.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    const auto step = std::min<std::chrono::steady_clock::duration>(kPollStep, left);
    // Rounded up to whole milliseconds: with 0.4 ms left, poll sleeps 1 ms, where rounding down to
    // 0 would make the loop spin.
    const int ready = poll(
        &socket, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count()));
    // An error from poll counts as ready too; the libpq call that follows then meets the state of
    // the socket.
    if (ready != 0) return true;
    if (left == std::chrono::steady_clock::duration::zero()) return false;
  }
}

// Sends one statement and collects its rows as text. No value at all means failure, an empty list
// means success without rows, and an empty cell is SQL NULL. A null pointer among the values is
// sent as NULL.
std::optional<std::vector<std::vector<std::optional<std::string>>>> PostgresStore::Run(
    const std::string& sql, const std::vector<const char*>& values, std::string* error) {
  const int count = static_cast<int>(values.size());
  if (PQsendQueryParams(connection_, sql.c_str(), count, nullptr,
                        count > 0 ? values.data() : nullptr, nullptr, nullptr, 0) == 0) {
    *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
    return std::nullopt;
  }
  // Set once for the whole statement, so an answer that trickles in does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + kStatementDeadline;
  while (PQisBusy(connection_) == 1) {
    if (!Wait(false, deadline)) {
      // The server may still carry it out; a record sent again is not counted twice.
      if (PGcancel* cancel = PQgetCancel(connection_)) {
        char ignored[256];
        PQcancel(cancel, ignored, sizeof ignored);
        PQfreeCancel(cancel);
      }
      while (PGresult* result = PQgetResult(connection_)) PQclear(result);
      *error = server_ + ": no answer";
      return std::nullopt;
    }
    // Without reading here PQisBusy would not change. A failed read ends the loop, and the failure
    // is picked up below.
    if (PQconsumeInput(connection_) == 0) break;
  }
  std::optional<std::vector<std::vector<std::optional<std::string>>>> rows;
  std::string failure;
  // Results must be fetched until libpq returns null, even after an error, or the connection will
  // not accept the next statement.
  while (PGresult* result = PQgetResult(connection_)) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      // Set for commands without rows as well, since it is what marks success further down.
      rows.emplace();
      for (int r = 0; r < PQntuples(result); ++r) {
        auto& row = rows->emplace_back();
        for (int c = 0; c < PQnfields(result); ++c) {
          if (PQgetisnull(result, r, c) == 1) {
            row.emplace_back();
          } else {
            row.emplace_back(PQgetvalue(result, r, c));
          }
        }
      }
    } else {
      failure = Trimmed(PQresultErrorMessage(result));
    }
    PQclear(result);
  }
  if (!failure.empty() || !rows) {
    *error = server_ + ": " + (failure.empty() ? Trimmed(PQerrorMessage(connection_)) : failure);
    return std::nullopt;
  }
  return rows;
}

// Brings the database to kPostgresSchemaVersion. A database already there is left alone after two
// reads; otherwise the work is done in one transaction under a lock shared by the stations.
bool PostgresStore::PrepareSchema(std::string* error) {
  const auto run = [&](const std::string& sql) { return Run(sql, {}, error).has_value(); };
  // Most opens find the schema current: one read, no lock.
  auto exists = Run("SELECT to_regclass('brindleiap_schema')::text", {}, error);
  if (!exists) return false;
  // to_regclass answers NULL, not an error, when the table does not exist, so a new database goes
  // straight on to the migration.
  if (!exists->empty() && (*exists)[0][0]) {
    auto current = Run("SELECT max(version) FROM brindleiap_schema", {}, error);
    if (!current) return false;
    if (!current->empty() && (*current)[0][0] &&
        std::stoi(*(*current)[0][0]) == kPostgresSchemaVersion) {
      return true;
    }
  }
  if (!run("BEGIN") || !run(kSchemaLock) ||
      !run("CREATE TABLE IF NOT EXISTS brindleiap_schema (version integer NOT NULL)")) {
    Run("ROLLBACK", {}, error);
    return false;
  }
  // Read again now that the lock is held: another station may have migrated while this one waited.
  // In that case from equals the current version and the loop below has nothing to do. An empty
  // table counts as schema 0.
  auto version = Run("SELECT coalesce(max(version), 0) FROM brindleiap_schema", {}, error);
  if (!version || version->empty() || !(*version)[0][0]) {
    Run("ROLLBACK", {}, error);
    return false;
  }
  const int from = std::stoi(*(*version)[0][0]);
  // Newer tables may not fit this program's columns, so the database is refused and left as it is.
  if (from > kPostgresSchemaVersion) {
    std::string ignored;
    // The rollback gets an error text of its own, so that a failure in it cannot replace the
    // message meant for the caller.
    Run("ROLLBACK", {}, &ignored);
    *error =
        server_ + ": made by a newer version of brindleiap (schema " + std::to_string(from) + ")";
    return false;
  }
  for (int step = from; step < kPostgresSchemaVersion; ++step) {
    // A multi-statement step goes as a simple query.
    if (PQsendQuery(connection_, kMigrations[step]) == 0) break;
    bool ok = true;
    // Each SQL statement in the step gives a result of its own, four for the first step. They are
    // all taken, even after an error, so that ROLLBACK can be sent.
    while (PGresult* result = PQgetResult(connection_)) {
      if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        ok = false;
        *error = server_ + ": migrating to schema " + std::to_string(step + 1) + ": " +
                 Trimmed(PQresultErrorMessage(result));
      }
      PQclear(result);
    }
    if (!ok) {
      std::string ignored;
      Run("ROLLBACK", {}, &ignored);
      return false;
    }
  }
  // Deleting before inserting leaves a single version row. Both happen in the transaction of the
  // steps, so other connections see no state in between.
  if (!run("DELETE FROM brindleiap_schema") ||
      !run(std::string("INSERT INTO brindleiap_schema VALUES (") +
           std::to_string(kPostgresSchemaVersion) + ")") ||
      !run("COMMIT")) {
    std::string ignored;
    Run("ROLLBACK", {}, &ignored);
    return false;
  }
  return true;
}

// Inserts in statements of up to 100 rows: 250 records go as 100, 100 and 50. Each statement
// commits by itself, so after a failure earlier ones may already be stored; the caller can send
// the whole list again. An empty list succeeds without reaching the server.
bool PostgresStore::Send(const std::vector<HistoryRecord>& records, std::string* error) {
  for (std::size_t first = 0; first < records.size(); first += kRowsPerInsert) {
    const std::size_t last = std::min(records.size(), first + kRowsPerInsert);
    std::string sql = "INSERT INTO downloads (";
    sql += kRecordColumns;
    sql += ") VALUES ";
    std::deque<std::string> numbers;  // text of the numeric values; a deque keeps them in place
    std::vector<const char*> values;
    // Runs on across rows: the first takes $1 to $20, the second $21 to $40.
    int mark = 0;
    for (std::size_t r = first; r < last; ++r) {
      const HistoryRecord& record = records[r];
      sql += r == first ? "(" : ", (";
      for (int c = 0; c < kRecordColumnCount; ++c) {
        if (c > 0) sql += ", ";
        sql += '$';
        sql += std::to_string(++mark);
        sql += kCasts[c];
      }
      sql += ')';
      // Gives a number's text an address that stays valid until Run has sent it. In a vector,
      // growth would move short strings and leave the pointers in values dangling.
      const auto number = [&](long long value) {
        numbers.push_back(std::to_string(value));
        return numbers.back().c_str();
      };
      // One value per column in the order of kRecordColumns and kCasts. The texts are not copied,
      // so records must stay unchanged until Run returns.
      values.insert(values.end(), {record.record_id.c_str(),
                                   record.started_at.c_str(),
                                   record.ended_at.c_str(),
                                   record.station.c_str(),
                                   record.front_end.c_str(),
                                   record.tool_version.c_str(),
                                   record.device_node.c_str(),
                                   record.serial.c_str(),
                                   record.port.c_str(),
                                   record.vid_pid.c_str(),
                                   record.image_path.c_str(),
                                   number(record.image_size),
                                   record.image_type.c_str(),
                                   record.image_sha256.c_str(),
                                   record.chip_revision ? number(*record.chip_revision) : nullptr,
                                   record.result.c_str(),
                                   record.outcome_kind.c_str(),
                                   number(record.block),
                                   record.last_error.c_str(),
                                   number(record.bytes_acknowledged)});
    }
    // Makes sending repeatable: a record whose id is already stored is skipped without an error,
    // and the stored row stays as it was.
    sql += " ON CONFLICT (record_id) DO NOTHING";
    if (!Run(sql, values, error)) return false;
  }
  return true;
}

std::optional<std::vector<HistoryRecord>> PostgresStore::Query(const HistoryFilter& filter,
                                                               std::string* error) {
  // The placeholders are numbered $1, $2 and so on, as PostgreSQL expects, and the values travel
  // apart from the SQL.
  const WhereClause where = BuildWhere(
      filter, [](int n) { return std::string("$") + std::to_string(n); }, "::timestamptz");
  const std::string sql = "SELECT " + SelectColumns() + " FROM downloads" + where.sql +
                          " ORDER BY started_at, record_id";
  std::vector<const char*> values;
  // These pointers lead into where.values, so where must live until Run returns.
  for (const auto& value : where.values) values.push_back(value.c_str());
  auto rows = Run(sql, values, error);
  if (!rows) return std::nullopt;
  std::vector<HistoryRecord> records;
  records.reserve(rows->size());
  for (const auto& row : *rows) records.push_back(RecordOfRow(row));
  return records;
}

}  // namespace brindle::history
