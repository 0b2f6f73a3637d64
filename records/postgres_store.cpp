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
// connection whose server went silent (keepalives, tcp_user_timeout). A statement waits for a
// lock at most lock_timeout: a table locked by another session makes a read answer from the
// local copy, and a write's records wait there, in seconds; and a migration waiting for its
// lock does not hold every station's records back behind it.
constexpr auto kStatementDeadline = std::chrono::seconds(25);
constexpr const char* kServerSettings = "-c statement_timeout=20000 -c lock_timeout=2000";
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

// The schema's version is its owner's: each migration records it in the comment on
// brindleiap_schema, "brindleiap schema N", which only the tables' owner may write. Rows of
// brindleiap_schema are kept for older versions of brindleiap, which read max(version); a row
// that a role with INSERT on it added counts for nothing here. A server without the comment
// (made before it, at 5 or below) is at the version its tables show: what each step left.
constexpr const char* kSchemaMark = "brindleiap schema ";
// The comment; the version the tables show; whether this role may write the comment.
constexpr const char* kLookAtSchema =
    "SELECT obj_description(to_regclass('brindleiap_schema'), 'pg_class'),"
    " CASE WHEN EXISTS (SELECT FROM pg_attribute WHERE attrelid = to_regclass('downloads')"
    "                   AND attname = 'work_order' AND NOT attisdropped) THEN 5"
    "  WHEN to_regclass('downloads_attempt') IS NOT NULL THEN 4"
    "  WHEN EXISTS (SELECT FROM pg_attribute WHERE attrelid = to_regclass('downloads')"
    "               AND attname = 'image_path_hex' AND NOT attisdropped) THEN 3"
    "  WHEN to_regclass('downloads_station') IS NOT NULL THEN 2"
    "  WHEN to_regclass('downloads') IS NOT NULL THEN 1 ELSE 0 END,"
    " EXISTS (SELECT FROM pg_class WHERE oid = to_regclass('brindleiap_schema')"
    "         AND pg_has_role(relowner, 'USAGE'))";

// Rows of a listing fetched at a time.
constexpr int kRowsPerFetch = 1000;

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

// The server's message for a failed statement, in one line: its severity, its text and its
// detail, without the statement quoted back ("LINE 1: INSERT INTO ...") or its hint.
std::string ServerMessage(const PGresult* result) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) return Trimmed(PQresultErrorMessage(result));
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
  std::string text = severity == nullptr ? "" : std::string(severity) + ": ";
  text += primary;
  if (detail != nullptr) text += std::string(" (") + detail + ")";
  return Trimmed(text.c_str());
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
  const char* values[] = {kDefaultConnectTimeout, "brindleiap", "10",   "5", "3", "20000",
                          kServerSettings,        url.c_str(),  nullptr};
  PGconn* connection = PQconnectStartParams(keywords, values, 1);
  if (connection == nullptr) {
    *error = server + ": out of memory";
    return nullptr;
  }
  // The server's notices ("relation ... already exists, skipping") are not the operator's.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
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
      // Statements go out as the socket takes them: a server that stops reading holds no
      // write.
      if (PQisnonblocking(connection_) == 0 && PQsetnonblocking(connection_, 1) != 0) {
        *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
        return Connecting::kFailed;
      }
      const Connecting prepared = PrepareSchema(give_way, error);
      if (prepared != Connecting::kReady) return prepared;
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

void PostgresStore::ResultClear::operator()(pg_result* result) const {
  PQclear(result);
}

bool PostgresStore::Post(const std::string& sql, const std::vector<const char*>& values,
                         bool simple, std::string* error) {
  const int count = static_cast<int>(values.size());
  const int sent =
      simple ? PQsendQuery(connection_, sql.c_str())
             : PQsendQueryParams(connection_, sql.c_str(), count, nullptr,
                                 count > 0 ? values.data() : nullptr, nullptr, nullptr, 0);
  if (sent == 0) {
    *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
    return false;
  }
  in_flight_ = true;
  failure_.clear();
  sqlstate_.clear();
  statement_deadline_ = std::chrono::steady_clock::now() + kStatementDeadline;
  return true;
}

PostgresStore::Outcome PostgresStore::Exchange(
    const std::string& sql, const std::vector<const char*>& values, bool simple,
    const std::atomic<bool>* give_way, const std::function<void(const pg_result*)>& each_result,
    std::string* error, Result* keep) {
  if (!in_flight_ && !Post(sql, values, simple, error)) return Outcome::kFailed;
  const auto give_up = [&] {
    const bool abandoned = abandon_ != nullptr && abandon_->load();
    if (!abandoned && give_way != nullptr && give_way->load()) return Outcome::kPending;
    // The connection is given up with its statement: waiting for its end, or for a cancel,
    // lasts as long as the server is silent. The server may still carry it out; a record
    // sent again is not counted twice.
    broken_ = true;
    *error = server_ + (abandoned ? ": given up" : ": no answer");
    return Outcome::kFailed;
  };
  for (;;) {
    int flushed = 0;
    while ((flushed = PQflush(connection_)) == 1) {
      if (!Wait(true, statement_deadline_, give_way)) return give_up();
    }
    while (flushed == 0 && PQisBusy(connection_) == 1) {
      if (!Wait(false, statement_deadline_, give_way)) return give_up();
      if (PQconsumeInput(connection_) == 0) break;
    }
    Result result(PQgetResult(connection_));
    if (!result) break;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      if (failure_.empty() && each_result) each_result(result.get());
      if (failure_.empty() && keep != nullptr) *keep = std::move(result);
    } else if (failure_.empty()) {
      failure_ = ServerMessage(result.get());
      if (failure_.empty()) failure_ = Trimmed(PQerrorMessage(connection_));
      const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
      sqlstate_ = state == nullptr ? "" : state;
    }
    // A connection lost midway answers no more.
    if (PQstatus(connection_) == CONNECTION_BAD) break;
  }
  in_flight_ = false;
  if (failure_.empty() && PQstatus(connection_) == CONNECTION_BAD) {
    failure_ = Trimmed(PQerrorMessage(connection_));
  }
  if (!failure_.empty()) {
    *error = server_ + ": " + failure_;
    return Outcome::kFailed;
  }
  return Outcome::kAnswered;
}

bool PostgresStore::Ask(const std::string& sql, const std::vector<const char*>& values,
                        const std::function<void(const pg_result*)>& each_result,
                        std::string* error, Result* keep) {
  const Outcome outcome = Exchange(sql, values, false, give_way_, each_result, error, keep);
  if (outcome == Outcome::kPending) {
    // Records that came meanwhile are not held back: the connection goes with its statement.
    broken_ = true;
    *error = server_ + ": gave way";
  }
  return outcome == Outcome::kAnswered;
}

std::optional<std::vector<std::vector<std::optional<std::string>>>> PostgresStore::Run(
    const std::string& sql, const std::vector<const char*>& values, std::string* error) {
  std::vector<std::vector<std::optional<std::string>>> rows;
  const bool answered = Ask(
      sql, values,
      [&](const pg_result* result) {
        rows.clear();
        for (int r = 0; r < PQntuples(result); ++r) {
          auto& row = rows.emplace_back();
          for (int c = 0; c < PQnfields(result); ++c) {
            if (PQgetisnull(result, r, c) == 1) {
              row.emplace_back();
            } else {
              row.emplace_back(PQgetvalue(result, r, c));
            }
          }
        }
      },
      error);
  if (!answered) return std::nullopt;
  return rows;
}

void PostgresStore::RollBack() {
  if (broken_ || in_flight_ || PQtransactionStatus(connection_) == PQTRANS_IDLE) return;
  const std::string failed_state = sqlstate_;
  const std::string failure = failure_;
  std::string ignored;
  Exchange("ROLLBACK", {}, false, nullptr, {}, &ignored);
  sqlstate_ = failed_state;
  failure_ = failure;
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

// What kLookAtSchema found.
struct SchemaLook {
  int version = 0;  // the owner's mark, or what the tables show when there is none
  bool marked = false;
  bool owned = false;  // this role may write the mark
};

SchemaLook ReadLook(const pg_result* result) {
  SchemaLook look;
  if (PQntuples(result) != 1 || PQnfields(result) != 3) return look;
  const std::string mark = PQgetisnull(result, 0, 0) == 1 ? "" : PQgetvalue(result, 0, 0);
  const std::string digits =
      mark.starts_with(kSchemaMark) ? mark.substr(std::strlen(kSchemaMark)) : "";
  look.marked =
      !digits.empty() && digits.size() < 9 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  look.version = look.marked ? std::atoi(digits.c_str()) : std::atoi(PQgetvalue(result, 0, 1));
  look.owned = std::strcmp(PQgetvalue(result, 0, 2), "t") == 0;
  return look;
}

}  // namespace

PostgresStore::Connecting PostgresStore::PrepareSchema(const std::atomic<bool>* give_way,
                                                       std::string* error) {
  const Connecting prepared = PrepareSchemaSteps(give_way, error);
  if (prepared == Connecting::kFailed) {
    RollBack();
    schema_step_ = SchemaStep::kLook;
    if (sqlstate_ == kInsufficientPrivilege) AdviseOwner(error);
  }
  return prepared;
}

PostgresStore::Connecting PostgresStore::PrepareSchemaSteps(const std::atomic<bool>* give_way,
                                                            std::string* error) {
  const std::string current = std::to_string(kPostgresSchemaVersion);
  const auto newer = [&](int version) {
    *error = server_ + ": made by a newer version of brindleiap (schema " +
             std::to_string(version) + ")";
    return Connecting::kFailed;
  };
  // Each step one statement; a call that gave way goes on with the statement under way.
  while (schema_step_ != SchemaStep::kDone) {
    SchemaLook look;
    bool rows_right = false;
    const auto ask = [&](const std::string& sql, bool simple,
                         const std::function<void(const pg_result*)>& each_result = {}) {
      return Exchange(sql, {}, simple, give_way, each_result, error);
    };
    const auto read_look = [&](const pg_result* result) { look = ReadLook(result); };
    Outcome outcome = Outcome::kAnswered;
    switch (schema_step_) {
      case SchemaStep::kLook:
        // Most opens find the schema current: one read of the catalog, no lock.
        outcome = ask(kLookAtSchema, false, read_look);
        if (outcome != Outcome::kAnswered) break;
        if (look.version > kPostgresSchemaVersion) return newer(look.version);
        if (look.version < kPostgresSchemaVersion) {
          schema_step_ = SchemaStep::kOpen;
        } else if (!look.owned) {
          schema_step_ = SchemaStep::kDone;
        } else {
          // The owner marks a server made before the mark, and sets its rows right.
          schema_step_ = look.marked ? SchemaStep::kCheckRows : SchemaStep::kOpen;
        }
        break;
      case SchemaStep::kCheckRows:
        outcome =
            ask("SELECT count(*) = 1 AND min(version) = " + current + " FROM brindleiap_schema",
                false, [&](const pg_result* result) {
                  rows_right =
                      PQntuples(result) == 1 && std::strcmp(PQgetvalue(result, 0, 0), "t") == 0;
                });
        if (outcome == Outcome::kAnswered) {
          schema_step_ = rows_right ? SchemaStep::kDone : SchemaStep::kOpen;
        }
        break;
      case SchemaStep::kOpen:
        // Every station migrating at once takes turns on this lock.
        outcome =
            ask(std::string("BEGIN; ") + kSchemaLock +
                    "; CREATE TABLE IF NOT EXISTS brindleiap_schema (version integer NOT NULL)",
                true);
        if (outcome == Outcome::kAnswered) schema_step_ = SchemaStep::kLookLocked;
        break;
      case SchemaStep::kLookLocked:
        outcome = ask(kLookAtSchema, false, read_look);
        if (outcome != Outcome::kAnswered) break;
        if (look.version > kPostgresSchemaVersion) return newer(look.version);
        schema_from_ = look.version;
        schema_step_ = SchemaStep::kMigrate;
        break;
      case SchemaStep::kMigrate:
        if (schema_from_ == kPostgresSchemaVersion) {
          schema_step_ = SchemaStep::kRecord;
          break;
        }
        // A multi-statement step goes as a simple query.
        outcome = ask(kMigrations[schema_from_], true);
        if (outcome == Outcome::kAnswered) ++schema_from_;
        if (outcome == Outcome::kFailed && !failure_.empty()) {
          *error = server_ + ": migrating to schema " + std::to_string(schema_from_ + 1) + ": " +
                   failure_;
        }
        break;
      case SchemaStep::kRecord: {
        // The version for older versions of brindleiap, and the owner's mark.
        std::string record =
            "DELETE FROM brindleiap_schema; INSERT INTO brindleiap_schema VALUES (";
        record += current;
        record += "); COMMENT ON TABLE brindleiap_schema IS '";
        record += kSchemaMark;
        record += current;
        record += "'; COMMIT";
        outcome = ask(record, true);
        if (outcome == Outcome::kAnswered) schema_step_ = SchemaStep::kDone;
        break;
      }
      case SchemaStep::kDone:
        break;
    }
    if (outcome == Outcome::kPending) return Connecting::kPending;
    if (outcome == Outcome::kFailed) return Connecting::kFailed;
  }
  return Connecting::kReady;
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
  // A listing goes to a reader that may take its time (a pager, a pipe), fetched in batches.
  const std::string fetch = "FETCH " + std::to_string(kRowsPerFetch) + " FROM brindleiap_listing";
  bool read = Ask("BEGIN READ ONLY", {}, {}, error) &&
              Ask("DECLARE brindleiap_listing NO SCROLL CURSOR FOR " + sql, values, {}, error) &&
              Post(fetch, {}, false, error);
  bool wanted = true;
  for (bool first = true; read; first = false) {
    Result batch;
    // The server's silence is counted from here: the reader's time is not.
    statement_deadline_ = std::chrono::steady_clock::now() + kStatementDeadline;
    read = Ask(fetch, {}, {}, error, &batch);
    if (!read || !batch) break;
    const int rows = PQntuples(batch.get());
    const bool more = rows == kRowsPerFetch;
    // The next batch is asked for before this one is given out: the server makes it meanwhile.
    // A slow reader then holds that answer back, and the server's statement_timeout would end
    // it: past the first batch (the query's own work), only this side's deadline for the
    // server's silence bounds a fetch.
    if (more && first) read = Ask("SET LOCAL statement_timeout = 0", {}, {}, error);
    if (more && read) read = Post(fetch, {}, false, error);
    for (int r = 0; read && r < rows && wanted; ++r) wanted = each(batch.get(), r);
    if (!more) break;
    if (!wanted) {
      // The batch asked for ahead is read and dropped: the connection stays usable.
      std::string ignored;
      Ask(fetch, {}, {}, &ignored);
      break;
    }
  }
  // Ended, the transaction closes the cursor.
  if (!broken_ && !in_flight_ && PQtransactionStatus(connection_) != PQTRANS_IDLE) {
    std::string ignored;
    Ask(read ? "COMMIT" : "ROLLBACK", {}, {}, &ignored);
  }
  return read;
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
