#include "records/postgres_store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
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
    // 6: the summary reads each board's records together from this index alone (an index-only
    // scan), never the table; it answers the attempt counts and the serial filter as the
    // indexes it replaces did. With a smaller index on serial beside it, the server read the
    // table through that one instead.
    "CREATE INDEX downloads_board ON downloads(serial, image_sha256, started_at, record_id,"
    " station, result);"
    "DROP INDEX downloads_attempt;"
    "DROP INDEX downloads_serial;",
};
static_assert(std::size(kMigrations) == kPostgresSchemaVersion);
// The first version whose tables have every column a record is written to.
constexpr int kEveryColumnSince = 5;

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
        if (look.version >= kEveryColumnSince && !look.owned) {
          // A station writes into tables that have every column; the steps after them only
          // add indexes, which are the owner's to build (--create-schema).
          schema_step_ = SchemaStep::kDone;
        } else if (look.version < kPostgresSchemaVersion) {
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

namespace {

// The columns of the summary's scan (BuildSummaryScan without a day).
constexpr int kSummaryColumns = 5;
// Seconds from 1970 to 2000-01-01 UTC, where a binary timestamptz counts microseconds from.
constexpr std::int64_t kSecondsTo2000 = 946684800;
constexpr std::int64_t kMicrosPerSecond = 1000000;

std::uint64_t BigEndian(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// A binary timestamptz as text whose byte order is time order: its sign bit turned over.
std::string_view OrderedTime(const char* bytes, char (&text)[8]) {
  std::memcpy(text, bytes, sizeof text);
  text[0] = static_cast<char>(static_cast<unsigned char>(text[0]) ^ 0x80U);
  return {text, sizeof text};
}

// The microseconds since 2000 of OrderedTime's text.
std::int64_t MicrosOfOrderedTime(std::string_view text) {
  if (text.size() != 8) return 0;
  return static_cast<std::int64_t>(BigEndian(text.data()) ^ (std::uint64_t{1} << 63));
}

// "2026-12-15 07:01:02.345678+00", which PostgreSQL reads back to the microsecond.
std::string ServerTimeText(std::int64_t micros_since_2000) {
  std::int64_t seconds = micros_since_2000 / kMicrosPerSecond;
  std::int64_t micros = micros_since_2000 % kMicrosPerSecond;
  if (micros < 0) {
    micros += kMicrosPerSecond;
    --seconds;
  }
  const std::tm utc = platform::UtcFields(static_cast<std::time_t>(seconds + kSecondsTo2000));
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%06lld+00", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(micros));
  return text;
}

// `text` as an element of an array literal: quoted, its quotes and backslashes escaped.
std::string ArrayElement(const std::string& text) {
  std::string element = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') element += '\\';
    element += c;
  }
  return element + '"';
}

// The local date of instants, as the SQLite store tells it (the C library's local time), kept
// per local day: a summary's records fall on few days, in any order.
class LocalDays {
 public:
  std::string_view Of(std::int64_t seconds) {
    const auto after =
        std::upper_bound(days_.begin(), days_.end(), seconds,
                         [](std::int64_t at, const Day& day) { return at < day.from; });
    if (after != days_.begin() && seconds < std::prev(after)->to) return std::prev(after)->text;
    const std::tm local = platform::LocalFields(static_cast<std::time_t>(seconds));
    Day day{.from = seconds - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec),
            .to = 0,
            .text = Text(local)};
    day.to = day.from + 86400;
    // A day with a change of offset is not 24 hours from midnight: its records are told one at
    // a time.
    const auto same_day = [&](std::int64_t at, int hour, int minute, int second) {
      const std::tm fields = platform::LocalFields(static_cast<std::time_t>(at));
      return fields.tm_year == local.tm_year && fields.tm_yday == local.tm_yday &&
             fields.tm_hour == hour && fields.tm_min == minute && fields.tm_sec == second;
    };
    if (!same_day(day.from, 0, 0, 0) || !same_day(day.to - 1, 23, 59, 59)) {
      odd_ = std::move(day.text);
      return odd_;
    }
    return days_.insert(after, std::move(day))->text;
  }

 private:
  struct Day {
    std::int64_t from;  // seconds since 1970 of its local midnight
    std::int64_t to;    // of the next
    std::string text;
  };
  static std::string Text(const std::tm& local) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return text;
  }
  std::vector<Day> days_;  // by time, none overlapping
  std::string odd_;
};

std::uint32_t BigEndian32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The rows of a binary COPY as they come, in pieces of any size: each row's fields go to
// `row` (a NULL is empty). Take answers false when the data is not a binary COPY of that many
// fields, or `row` refuses one.
class BinaryCopyRows {
 public:
  using Row = std::function<bool(const std::string_view* fields)>;
  BinaryCopyRows(int fields, Row row)
      : fields_(fields), row_(std::move(row)), values_(static_cast<std::size_t>(fields)) {}

  bool Take(std::string_view data) {
    if (pending_.empty()) {
      const auto used = Parse(data);
      if (!used) return false;
      pending_.assign(data.substr(*used));
      return true;
    }
    pending_.append(data);
    const auto used = Parse(pending_);
    if (!used) return false;
    pending_.erase(0, *used);
    return true;
  }
  // Whether the trailer came, and nothing after it.
  bool Ended() const { return ended_ && pending_.empty(); }

 private:
  static constexpr std::string_view kSignature{"PGCOPY\n\377\r\n\0", 11};
  static constexpr std::size_t kHeader = kSignature.size() + 8;  // then flags, extension length

  // How much of `data` made whole rows (and the header); nothing when it is malformed.
  std::optional<std::size_t> Parse(std::string_view data) {
    std::size_t at = 0;
    if (!header_read_) {
      if (data.size() < kHeader) return 0;
      if (data.substr(0, kSignature.size()) != kSignature) return std::nullopt;
      const std::size_t extension = BigEndian32(data.data() + kSignature.size() + 4);
      if (data.size() - kHeader < extension) return 0;
      at = kHeader + extension;
      header_read_ = true;
    }
    while (!ended_ && data.size() - at >= 2) {
      const auto count = static_cast<std::int16_t>(static_cast<unsigned char>(data[at]) << 8 |
                                                   static_cast<unsigned char>(data[at + 1]));
      if (count == -1) {
        ended_ = true;
        at += 2;
        break;
      }
      if (count != fields_) return std::nullopt;
      std::size_t next = at + 2;
      bool whole = true;
      for (auto& value : values_) {
        if (data.size() - next < 4) {
          whole = false;
          break;
        }
        const auto length = static_cast<std::int32_t>(BigEndian32(data.data() + next));
        next += 4;
        if (length < 0) {
          value = {};
          continue;
        }
        if (data.size() - next < static_cast<std::size_t>(length)) {
          whole = false;
          break;
        }
        value = data.substr(next, static_cast<std::size_t>(length));
        next += static_cast<std::size_t>(length);
      }
      if (!whole) break;
      if (!row_(values_.data())) return std::nullopt;
      at = next;
    }
    return at;
  }

  int fields_;
  Row row_;
  std::vector<std::string_view> values_;
  std::string pending_;  // the start of a row whose rest is still to come
  bool header_read_ = false;
  bool ended_ = false;
};

}  // namespace

std::optional<std::vector<SummaryRow>> PostgresStore::Summary(const HistoryFilter& filter,
                                                              std::string* error) {
  // Grouped here, as the SQLite store does, over the records read in serial order from the
  // index that holds every column the summary needs (downloads_board): an index-only scan,
  // where grouping per board in SQL sorted or hashed every record. Copied out in binary, one
  // stream: the server formats no time or id and makes no result per batch, and the day is
  // told here, in the C library's zone, as the SQLite store tells it.
  const WhereClause numbered = BuildSummaryScan(
      filter, "", [](int n) { return std::string("$") + std::to_string(n); }, "::timestamptz");
  // COPY takes no parameters: the filter's values go into the statement, quoted by libpq.
  std::vector<std::string> literals;
  for (const auto& value : numbered.values) {
    char* quoted = PQescapeLiteral(connection_, value.c_str(), value.size());
    if (quoted == nullptr) {
      *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
      return std::nullopt;
    }
    literals.emplace_back(quoted);
    PQfreemem(quoted);
  }
  const WhereClause scan = BuildSummaryScan(
      filter, "", [&](int n) { return literals[static_cast<std::size_t>(n - 1)]; },
      "::timestamptz");
  const auto run = [&](const std::string& sql) { return Run(sql, {}, error).has_value(); };
  // A filter that the index does not answer in serial order is sorted by the server: in
  // memory, not in temporary files; and a scan is not worth compiling.
  if (!run("BEGIN") ||
      !run("SELECT set_config('work_mem', '64MB', true), set_config('jit', 'off', true)")) {
    std::string ignored;
    Run("ROLLBACK", {}, &ignored);
    return std::nullopt;
  }
  SummaryBuilder builder(filter.by_station, true);
  LocalDays days;
  char started[8];
  BinaryCopyRows rows_read(kSummaryColumns, [&](const std::string_view* field) {
    // started_at is a timestamptz, record_id a uuid.
    if (field[2].size() != 8 || field[3].size() != 16) return false;
    const auto micros = static_cast<std::int64_t>(BigEndian(field[2].data()));
    // Floored: a time before 2000 is in the second before its fraction.
    const std::int64_t seconds =
        micros / kMicrosPerSecond - (micros % kMicrosPerSecond < 0 ? 1 : 0);
    builder.Add(SummaryFacts{.day = days.Of(seconds + kSecondsTo2000),
                             .key = field[0],
                             .serial = field[1],
                             .started_at = OrderedTime(field[2].data(), started),
                             .record_id = field[3],
                             .result = field[4]});
    return true;
  });
  const bool read = CopyOut(
      "COPY (" + scan.sql + ") TO STDOUT (FORMAT binary)",
      [&](std::string_view data) { return rows_read.Take(data); }, error);
  if (!read || !rows_read.Ended()) {
    if (read) *error = server_ + ": the records' copy ended early";
    std::string ignored;
    Run("ROLLBACK", {}, &ignored);
    return std::nullopt;
  }
  if (!run("COMMIT")) return std::nullopt;
  std::vector<SummaryRow> rows = builder.Rows();
  if (filter.by_station || rows.empty()) return rows;
  // The latest record's path, looked up for every row in one statement rather than read with
  // every record.
  std::string images = "{";
  std::string lasts = "{";
  for (const SummaryRow& row : rows) {
    images += ArrayElement(row.image_sha256) + ',';
    lasts += ArrayElement(ServerTimeText(MicrosOfOrderedTime(builder.LatestStartOf(row)))) + ',';
  }
  images.back() = '}';
  lasts.back() = '}';
  auto paths = Run(
      "SELECT (SELECT image_path FROM downloads WHERE image_sha256 = wanted.image"
      " AND started_at = wanted.last ORDER BY record_id DESC LIMIT 1)"
      " FROM unnest($1::text[], $2::timestamptz[]) WITH ORDINALITY AS wanted(image, last, place)"
      " ORDER BY place",
      {images.c_str(), lasts.c_str()}, error);
  if (!paths) return std::nullopt;
  if (paths->size() != rows.size()) {
    *error = server_ + ": an answer of another form than asked";
    return std::nullopt;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((*paths)[i][0]) rows[i].image_path = *(*paths)[i][0];
  }
  return rows;
}

void PostgresStore::CancelRunning() {
  if (PGcancel* cancel = PQgetCancel(connection_)) {
    char ignored[256];
    PQcancel(cancel, ignored, sizeof ignored);
    PQfreeCancel(cancel);
  }
}

bool PostgresStore::CopyOut(const std::string& sql,
                            const std::function<bool(std::string_view)>& each, std::string* error) {
  sqlstate_.clear();
  if (PQsendQuery(connection_, sql.c_str()) == 0) {
    *error = server_ + ": " + Trimmed(PQerrorMessage(connection_));
    return false;
  }
  // The deadline is for the server's silence: a long answer that keeps coming is no stall.
  auto deadline = std::chrono::steady_clock::now() + kStatementDeadline;
  const auto await = [&] {
    while (PQisBusy(connection_) == 1) {
      if (!Wait(false, deadline)) return false;
      if (PQconsumeInput(connection_) == 0) break;
    }
    return true;
  };
  const auto give_up = [&] {
    // Given up with its connection, as a listing is.
    broken_ = true;
    *error = server_ + ": no answer";
    return false;
  };
  if (!await()) return give_up();
  std::string failure;
  bool copying = false;
  if (PGresult* start = PQgetResult(connection_)) {
    copying = PQresultStatus(start) == PGRES_COPY_OUT;
    if (!copying) failure = ServerMessage(start);
    PQclear(start);
  }
  bool wanted = true;
  bool read_since = false;  // whether the socket was read since the last piece was taken
  while (copying) {
    char* data = nullptr;
    const int length = PQgetCopyData(connection_, &data, 1);
    if (length == 0 && !read_since) {
      // What the socket holds already is read without waiting on it first.
      read_since = true;
      if (PQconsumeInput(connection_) == 0) copying = false;
      continue;
    }
    read_since = false;
    if (length > 0) {
      if (wanted && !each(std::string_view(data, static_cast<std::size_t>(length)))) {
        // The rest is still read to its end: the connection stays usable.
        wanted = false;
        failure = "an answer of another form than asked";
        CancelRunning();
      }
      PQfreemem(data);
      deadline = std::chrono::steady_clock::now() + kStatementDeadline;
    } else if (length == 0) {
      if (!Wait(false, deadline)) return give_up();
      if (PQconsumeInput(connection_) == 0) copying = false;
    } else {
      if (length == -2 && failure.empty()) failure = Trimmed(PQerrorMessage(connection_));
      copying = false;
    }
  }
  if (!await()) return give_up();
  while (PGresult* result = PQgetResult(connection_)) {
    if (PQresultStatus(result) != PGRES_COMMAND_OK && failure.empty()) {
      failure = ServerMessage(result);
    }
    PQclear(result);
  }
  if (!failure.empty()) {
    *error = server_ + ": " + failure;
    return false;
  }
  return true;
}

namespace {

// Ids asked about in one statement.
constexpr std::size_t kIdsPerQuestion = 1000;

// Whether `id` is a UUID as text ("0b6f0e2a-3c1d-4e5f-8a9b-0c1d2e3f4a5b", either case): none
// other can be a record id on the server.
bool IsUuidText(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::isxdigit(static_cast<unsigned char>(id[i])) == 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> PostgresStore::Held(
    const std::vector<std::string>& record_ids, std::string* error) {
  std::vector<std::string> held;
  std::vector<std::string> asked;
  for (const auto& id : record_ids) {
    if (IsUuidText(id)) asked.push_back(id);
  }
  for (std::size_t first = 0; first < asked.size(); first += kIdsPerQuestion) {
    std::string list;
    for (std::size_t i = first; i < std::min(asked.size(), first + kIdsPerQuestion); ++i) {
      if (!list.empty()) list += ',';
      list += asked[i];
    }
    // Each id comes back as it was given, whatever the case of its letters.
    auto rows =
        Run("SELECT id FROM unnest(string_to_array($1, ',')) AS id"
            " WHERE EXISTS (SELECT 1 FROM downloads WHERE record_id = id::uuid)",
            {list.c_str()}, error);
    if (!rows) return std::nullopt;
    for (const auto& row : *rows) {
      if (row[0]) held.push_back(*row[0]);
    }
  }
  return held;
}

}  // namespace brindle::records

// The module's one export, named as kServerClientEntry says.
BRINDLEIAP_MODULE_EXPORT const brindle::records::ServerClient* brindleiap_server_client(
    int interface) {
  static const brindle::records::PostgresClient client;
  return interface == brindle::records::kServerInterface ? &client : nullptr;
}
