#include "records/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <variant>

#include "platform/socket_wait.h"
#include "platform/utc_text.h"

namespace brindle::records {

namespace {

constexpr const char* kDefaultConnectTimeout = "5";
// A server that takes a statement and then says nothing is given up on after this long; the
// server ends the statement itself a little earlier (statement_timeout), and the kernel a
// connection whose server went silent (keepalives, tcp_user_timeout).
constexpr auto kStatementDeadline = std::chrono::seconds(25);
constexpr auto kPollStep = std::chrono::milliseconds(20);
// Every station migrating at once takes turns on this lock.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7431005018)";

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
    // 2: what the filters need; each keeps the records in time order within its value.
    "CREATE INDEX downloads_station ON downloads(station, started_at);"
    "CREATE INDEX downloads_result ON downloads(result, started_at);",
    // 3: an image path that was not UTF-8, in hex.
    "ALTER TABLE downloads ADD COLUMN image_path_hex text NOT NULL DEFAULT '';",
    // 4: a record's attempt number counts the earlier records of its serial and image.
    "CREATE INDEX downloads_attempt ON downloads(serial, image_sha256, started_at, record_id);",
    // 5: what was written, who wrote it and for which work order.
    "ALTER TABLE downloads ADD COLUMN written_sha256 text NOT NULL DEFAULT '',"
    " ADD COLUMN operator_name text NOT NULL DEFAULT '',"
    " ADD COLUMN work_order text NOT NULL DEFAULT '';",
};
static_assert(std::size(kMigrations) == kPostgresSchemaVersion);

constexpr int kRowsPerInsert = 100;

// Selected as the SQLite store keeps them: times in UTC text, the id as text.
std::string SelectColumns() {
  std::string columns;
  for (const auto& field : kRecordFields) {
    if (field.column.empty()) continue;
    if (!columns.empty()) columns += ", ";
    columns += field.server_select.empty() ? field.column : field.server_select;
  }
  return columns;
}

DownloadRecord RecordOfRow(const std::vector<std::optional<std::string>>& row) {
  DownloadRecord record;
  std::size_t column = 0;
  for (const auto& field : kRecordFields) {
    if (field.column.empty()) continue;
    const std::optional<std::string>& cell = row[column++];
    std::visit(
        [&](auto member) {
          auto& held = record.*member;
          using Held = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, std::string>) {
            held = cell.value_or("");
          } else if constexpr (std::is_same_v<Held, std::optional<std::int64_t>>) {
            if (cell) held = std::stoll(*cell);
          } else if constexpr (std::is_same_v<Held, std::int64_t>) {
            held = cell ? std::stoll(*cell) : 0;
          } else {
            held = cell ? std::stod(*cell) : 0;
          }
        },
        field.member);
  }
  return record;
}

// The record's stored columns as text parameters, in table order: null for a missing chip
// revision. Numbers are written into `numbers`, which must keep them in place.
void AppendValues(const DownloadRecord& record, std::deque<std::string>& numbers,
                  std::vector<const char*>& values) {
  for (const auto& field : kRecordFields) {
    if (field.column.empty()) continue;
    std::visit(
        [&](auto member) {
          const auto& held = record.*member;
          using Held = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, std::string>) {
            values.push_back(held.c_str());
          } else if constexpr (std::is_same_v<Held, std::optional<std::int64_t>>) {
            if (held) {
              values.push_back(numbers.emplace_back(std::to_string(*held)).c_str());
            } else {
              values.push_back(nullptr);
            }
          } else {
            values.push_back(numbers.emplace_back(std::to_string(held)).c_str());
          }
        },
        field.member);
  }
}

// libpq's messages end with a line end, and some hold more lines ("\n\tIs the server
// running...?"); ours are one line.
std::string Trimmed(const char* message) {
  std::string text;
  for (const char* c = message == nullptr ? "" : message; *c != '\0'; ++c) {
    const bool blank = *c == '\n' || *c == '\t' || *c == ' ';
    if (blank && (text.empty() || text.back() == ' ')) continue;
    text += blank ? ' ' : *c;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

struct ParsedUrl {
  PQconninfoOption* options = nullptr;
  ~ParsedUrl() {
    if (options != nullptr) PQconninfoFree(options);
  }
  const char* Value(const char* keyword) const {
    for (const auto* option = options; option != nullptr && option->keyword != nullptr; ++option) {
      if (std::strcmp(option->keyword, keyword) == 0) return option->val;
    }
    return nullptr;
  }
};

}  // namespace

std::string PostgresClient::CheckUrl(const std::string& url) const {
  ParsedUrl parsed;
  char* message = nullptr;
  parsed.options = PQconninfoParse(url.c_str(), &message);
  // libpq's own message may quote the URL, password and all: it is not passed on.
  if (message != nullptr) PQfreemem(message);
  if (parsed.options == nullptr) return "is not a PostgreSQL URL that libpq can read";
  const char* password = parsed.Value("password");
  if (password != nullptr && password[0] != '\0') {
    return "holds a password; give it in ~/.pgpass or in the file PGPASSFILE names, never in "
           "the URL";
  }
  const char* key_passphrase = parsed.Value("sslpassword");
  if (key_passphrase != nullptr && key_passphrase[0] != '\0') {
    return "holds the passphrase of the client's key (sslpassword), never to be in the URL";
  }
  return {};
}

std::string PostgresClient::Describe(const std::string& url) const {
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
  PQconninfoOption* options = PQconninfo(connection);
  for (const auto* option = options; option != nullptr && option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "connect_timeout") == 0 && option->val != nullptr) {
      seconds = std::max(1, std::atoi(option->val));
    }
  }
  if (options != nullptr) PQconninfoFree(options);
  return seconds;
}

}  // namespace

std::unique_ptr<ServerStore> PostgresClient::StartConnecting(const std::string& url,
                                                             const std::atomic<bool>* abandon,
                                                             std::string* error) const {
  const std::string problem = CheckUrl(url);
  const std::string server = Describe(url);
  if (!problem.empty()) {
    *error = "--history " + problem;
    return nullptr;
  }
  // Keywords before the URL are defaults it may override; libpq expands the URL in place.
  const char* keywords[] = {"connect_timeout",
                            "application_name",
                            "keepalives_idle",
                            "keepalives_interval",
                            "keepalives_count",
                            "tcp_user_timeout",
                            "options",
                            "dbname",
                            nullptr};
  const char* values[] = {kDefaultConnectTimeout,       "brindleiap", "10",   "5", "3", "20000",
                          "-c statement_timeout=20000", url.c_str(),  nullptr};
  PGconn* connection = PQconnectStartParams(keywords, values, 1);
  if (connection == nullptr) {
    *error = server + ": out of memory";
    return nullptr;
  }
  return std::make_unique<PostgresStore>(connection, abandon, server,
                                         ConnectTimeoutSeconds(connection));
}

PostgresStore::PostgresStore(pg_conn* connection, const std::atomic<bool>* abandon,
                             std::string server, int timeout_seconds)
    : connection_(connection),
      abandon_(abandon),
      server_(std::move(server)),
      timeout_seconds_(timeout_seconds),
      connect_deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds)),
      polling_(PGRES_POLLING_WRITING) {}

PostgresStore::Connecting PostgresStore::FinishConnecting(const std::atomic<bool>* give_way,
                                                          std::string* error) {
  while (!ready_) {
    if (PQstatus(connection_) == CONNECTION_BAD || polling_ == PGRES_POLLING_FAILED) {
      *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
      return Connecting::kFailed;
    }
    if (polling_ == PGRES_POLLING_OK) {
      if (!PrepareSchema(error)) return Connecting::kFailed;
      ready_ = true;
      break;
    }
    if (!Wait(polling_ == PGRES_POLLING_WRITING, connect_deadline_, give_way)) {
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

bool PostgresStore::Lost() const {
  return broken_ || PQstatus(connection_) == CONNECTION_BAD;
}

bool PostgresStore::Wait(bool write, std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>* give_way) {
  for (;;) {
    if (abandon_ != nullptr && abandon_->load()) return false;
    if (give_way != nullptr && give_way->load()) return false;
    const int socket = PQsocket(connection_);
    if (socket < 0) return true;  // libpq reports the failure itself
    // One look even when the deadline has passed: the answer may have come meanwhile.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    const auto step = std::min<std::chrono::steady_clock::duration>(kPollStep, left);
    const auto ready =
        platform::WaitForSocket(socket, write, std::chrono::ceil<std::chrono::milliseconds>(step));
    if (ready != platform::SocketReady::TimedOut) return true;
    if (left == std::chrono::steady_clock::duration::zero()) return false;
  }
}

std::optional<std::vector<std::vector<std::optional<std::string>>>> PostgresStore::Run(
    const std::string& sql, const std::vector<const char*>& values, std::string* error) {
  const int count = static_cast<int>(values.size());
  sqlstate_.clear();
  if (PQsendQueryParams(connection_, sql.c_str(), count, nullptr,
                        count > 0 ? values.data() : nullptr, nullptr, nullptr, 0) == 0) {
    *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStatementDeadline;
  while (PQisBusy(connection_) == 1) {
    if (!Wait(false, deadline, give_way_)) {
      // The connection is given up with its statement: waiting for its end, or for a cancel,
      // lasts as long as the server is silent. The server may still carry it out; a record
      // sent again is not counted twice.
      broken_ = true;
      const bool gave_way = give_way_ != nullptr && give_way_->load();
      *error = server_ + (gave_way ? ": gave way" : ": no answer");
      return std::nullopt;
    }
    if (PQconsumeInput(connection_) == 0) break;
  }
  std::optional<std::vector<std::vector<std::optional<std::string>>>> rows;
  std::string failure;
  while (PGresult* result = PQgetResult(connection_)) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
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
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      sqlstate_ = state == nullptr ? "" : state;
    }
    PQclear(result);
  }
  if (!failure.empty() || !rows) {
    *error = server_ + ": " + (failure.empty() ? Trimmed(PQerrorMessage(connection_)) : failure);
    return std::nullopt;
  }
  return rows;
}

namespace {

// A station's role that may only add and read records cannot make or change the tables: the
// owner does, once.
constexpr const char* kInsufficientPrivilege = "42501";

void AdviseOwner(std::string* error) {
  *error +=
      "; this role may not make or change the history's tables: have the database's owner run "
      "`brindleiap-cli history --create-schema --history URL` once";
}

}  // namespace

bool PostgresStore::PrepareSchema(std::string* error) {
  if (PrepareSchemaSteps(error)) return true;
  if (sqlstate_ == kInsufficientPrivilege) AdviseOwner(error);
  return false;
}

bool PostgresStore::PrepareSchemaSteps(std::string* error) {
  const auto run = [&](const std::string& sql) { return Run(sql, {}, error).has_value(); };
  // The failure's state outlives the rollback, which is not what failed.
  const auto rollback = [&] {
    const std::string failed_state = sqlstate_;
    std::string ignored;
    Run("ROLLBACK", {}, &ignored);
    sqlstate_ = failed_state;
  };
  // Most opens find the schema current: one read, no lock.
  auto exists = Run("SELECT to_regclass('brindleiap_schema')::text", {}, error);
  if (!exists) return false;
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
    rollback();
    return false;
  }
  auto version = Run("SELECT coalesce(max(version), 0) FROM brindleiap_schema", {}, error);
  if (!version || version->empty() || !(*version)[0][0]) {
    rollback();
    return false;
  }
  const int from = std::stoi(*(*version)[0][0]);
  if (from > kPostgresSchemaVersion) {
    rollback();
    *error =
        server_ + ": made by a newer version of brindleiap (schema " + std::to_string(from) + ")";
    return false;
  }
  for (int step = from; step < kPostgresSchemaVersion; ++step) {
    // A multi-statement step goes as a simple query.
    if (PQsendQuery(connection_, kMigrations[step]) == 0) break;
    bool ok = true;
    while (PGresult* result = PQgetResult(connection_)) {
      if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        ok = false;
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        sqlstate_ = state == nullptr ? "" : state;
        *error = server_ + ": migrating to schema " + std::to_string(step + 1) + ": " +
                 Trimmed(PQresultErrorMessage(result));
      }
      PQclear(result);
    }
    if (!ok) {
      rollback();
      return false;
    }
  }
  if (!run("DELETE FROM brindleiap_schema") ||
      !run(std::string("INSERT INTO brindleiap_schema VALUES (") +
           std::to_string(kPostgresSchemaVersion) + ")") ||
      !run("COMMIT")) {
    rollback();
    return false;
  }
  return true;
}

namespace {

// Errors of the values sent (class 22: data exception, 23: integrity constraint violation):
// the same record is refused again however often it is sent.
bool RefusesContent(const std::string& sqlstate) {
  return sqlstate.starts_with("22") || sqlstate.starts_with("23");
}

}  // namespace

bool PostgresStore::Send(const std::vector<DownloadRecord>& records, std::vector<Refusal>* refused,
                         std::string* error) {
  for (std::size_t first = 0; first < records.size(); first += kRowsPerInsert) {
    const std::size_t count = std::min(records.size() - first, std::size_t{kRowsPerInsert});
    if (Insert(&records[first], count, error)) continue;
    if (!RefusesContent(sqlstate_)) return false;
    // One record spoils the statement for all: each goes alone, to find which.
    for (std::size_t r = first; r < first + count; ++r) {
      std::string reason;
      if (Insert(&records[r], 1, &reason)) continue;
      if (!RefusesContent(sqlstate_)) {
        *error = reason;
        return false;
      }
      refused->push_back({records[r].record_id, reason});
    }
  }
  return true;
}

bool PostgresStore::Insert(const DownloadRecord* records, std::size_t count, std::string* error) {
  std::string sql = "INSERT INTO downloads (";
  sql += StoredColumnList();
  sql += ") VALUES ";
  std::deque<std::string> numbers;  // text of the numeric values; a deque keeps them in place
  std::vector<const char*> values;
  int mark = 0;
  for (std::size_t r = 0; r < count; ++r) {
    sql += r == 0 ? "(" : ", (";
    bool first_column = true;
    for (const auto& field : kRecordFields) {
      if (field.column.empty()) continue;
      if (!first_column) sql += ", ";
      first_column = false;
      sql += '$';
      sql += std::to_string(++mark);
      sql += field.server_cast;
    }
    sql += ')';
    AppendValues(records[r], numbers, values);
  }
  sql += " ON CONFLICT (record_id) DO NOTHING";
  return Run(sql, values, error).has_value();
}

bool PostgresStore::RunEach(const std::string& sql, const std::vector<const char*>& values,
                            const std::function<bool(const pg_result*, int)>& each,
                            std::string* error) {
  const int count = static_cast<int>(values.size());
  if (PQsendQueryParams(connection_, sql.c_str(), count, nullptr,
                        count > 0 ? values.data() : nullptr, nullptr, nullptr, 0) == 0 ||
      PQsetSingleRowMode(connection_) == 0) {
    *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
    return false;
  }
  std::string failure;
  bool wanted = true;
  for (;;) {
    // The deadline is for the server's silence: a long answer that keeps coming is no stall.
    const auto deadline = std::chrono::steady_clock::now() + kStatementDeadline;
    while (PQisBusy(connection_) == 1) {
      if (!Wait(false, deadline)) {
        // Given up with its connection, as a write's statement is: a cancel, or the rest of
        // the answer, would be waited for as long as the server is silent.
        broken_ = true;
        *error = server_ + ": no answer";
        return false;
      }
      if (PQconsumeInput(connection_) == 0) break;
    }
    PGresult* result = PQgetResult(connection_);
    if (result == nullptr) break;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE && wanted) {
      wanted = each(result, 0);
      // Rows not wanted are still read to the end: the connection stays usable.
      if (!wanted) CancelRunning();
    } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && failure.empty() &&
               wanted) {
      failure = Trimmed(PQresultErrorMessage(result));
    }
    PQclear(result);
  }
  if (!failure.empty()) {
    *error = server_ + ": " + failure;
    return false;
  }
  return true;
}

void PostgresStore::CancelRunning() {
  if (PGcancel* cancel = PQgetCancel(connection_)) {
    char ignored[256];
    PQcancel(cancel, ignored, sizeof ignored);
    PQfreeCancel(cancel);
  }
}

bool PostgresStore::Each(const HistoryFilter& filter, const RecordSink& each, std::string* error) {
  const WhereClause where = BuildListing(
      filter, SelectColumns(), [](int n) { return std::string("$") + std::to_string(n); },
      "::timestamptz");
  const std::string& sql = where.sql;
  std::vector<const char*> values;
  for (const auto& value : where.values) values.push_back(value.c_str());
  std::vector<std::optional<std::string>> row;
  return RunEach(
      sql, values,
      [&](const pg_result* result, int r) {
        row.clear();
        for (int c = 0; c < PQnfields(result); ++c) {
          if (PQgetisnull(result, r, c) == 1) {
            row.emplace_back();
          } else {
            row.emplace_back(PQgetvalue(result, r, c));
          }
        }
        DownloadRecord record = RecordOfRow(row);
        if (filter.attempts && row.back()) record.attempt = std::stoll(*row.back());
        return each(record);
      },
      error);
}

std::optional<std::vector<SummaryRow>> PostgresStore::Summary(const HistoryFilter& filter,
                                                              std::string* error) {
  const std::string zone = platform::LocalZoneName();
  if (zone.empty()) {
    // A zone the server knows by no name: the client groups, over rows that stream past.
    SummaryBuilder builder(filter.by_station);
    if (!Each(
            filter,
            [&](const DownloadRecord& record) {
              builder.Add(record);
              return true;
            },
            error)) {
      return std::nullopt;
    }
    return builder.Rows();
  }
  // The zone is the first value; the filter's follow it.
  const WhereClause summary = BuildSummary(
      filter, "to_char(started_at AT TIME ZONE $1, 'YYYY-MM-DD')",
      "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')",
      [](int n) { return std::string("$") + std::to_string(n); }, "::timestamptz", 2);
  std::vector<const char*> values{zone.c_str()};
  for (const auto& value : summary.values) values.push_back(value.c_str());
  std::vector<SummaryRow> rows;
  const bool read = RunEach(
      summary.sql, values,
      [&](const pg_result* result, int r) {
        SummaryRow row{
            .day = PQgetvalue(result, r, 0),
            .image_sha256 =
                filter.by_station ? std::string() : std::string(PQgetvalue(result, r, 1)),
            .image_path = PQgetvalue(result, r, 2),
            .station = filter.by_station ? std::string(PQgetvalue(result, r, 1)) : std::string(),
            .passed = std::atoi(PQgetvalue(result, r, 3)),
            .failed = std::atoi(PQgetvalue(result, r, 4)),
            .stopped = std::atoi(PQgetvalue(result, r, 5)),
            .boards = std::atoi(PQgetvalue(result, r, 6)),
            .first_passed = std::atoi(PQgetvalue(result, r, 7))};
        rows.push_back(std::move(row));
        return true;
      },
      error);
  if (!read) return std::nullopt;
  return rows;
}

}  // namespace brindle::records

// The module's one export, named as kServerClientEntry says.
BRINDLEIAP_MODULE_EXPORT const brindle::records::ServerClient* brindleiap_server_client(
    int interface) {
  static const brindle::records::PostgresClient client;
  return interface == brindle::records::kServerInterface ? &client : nullptr;
}
