// The history on a PostgreSQL server, through libpq: the one thing the module
// brindleiap-postgres holds (see server_store.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/server_store.h"

struct pg_conn;
struct pg_result;

namespace brindle::records {

inline constexpr int kPostgresSchemaVersion = 6;

class PostgresClient final : public ServerClient {
 public:
  std::string CheckUrl(const std::string& url) const override;
  std::string Describe(const std::string& url) const override;
  // Waits at most the URL's connect_timeout (5 s when it gives none).
  std::unique_ptr<ServerStore> StartConnecting(const std::string& url,
                                               const std::atomic<bool>* abandon,
                                               std::string* error) const override;
};

class PostgresStore final : public ServerStore {
 public:
  PostgresStore(pg_conn* connection, const std::atomic<bool>* abandon, std::string server,
                int timeout_seconds);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  Connecting FinishConnecting(const std::atomic<bool>* give_way, std::string* error) override;
  bool Send(const std::vector<DownloadRecord>& records, std::vector<Refusal>* refused,
            std::string* error) override;
  bool Each(const HistoryFilter& filter, const RecordSink& each, std::string* error) override;
  // Grouped here over the records read in serial order, per local day of this process's zone.
  std::optional<std::vector<SummaryRow>> Summary(const HistoryFilter& filter,
                                                 std::string* error) override;
  std::optional<std::vector<std::string>> Held(const std::vector<std::string>& record_ids,
                                               std::string* error) override;
  bool Lost() const override;
  void SetGiveWay(const std::atomic<bool>* give_way) override { give_way_ = give_way; }

 private:
  // How a statement's exchange ended: answered, failed (`error` set; also when the server
  // refused it), or still under way when `give_way` was set.
  enum class Outcome { kAnswered, kFailed, kPending };
  // Bringing the schema to this version, a statement a step.
  enum class SchemaStep { kLook, kCheckRows, kOpen, kLookLocked, kMigrate, kRecord, kDone };
  struct ResultClear {
    void operator()(pg_result* result) const;
  };
  using Result = std::unique_ptr<pg_result, ResultClear>;

  Connecting PrepareSchema(const std::atomic<bool>* give_way, std::string* error);
  Connecting PrepareSchemaSteps(const std::atomic<bool>* give_way, std::string* error);
  // Sends one statement (`simple`: several, without values), its answer read by the next
  // Exchange; false, with `error` set, when it cannot be sent.
  bool Post(const std::string& sql, const std::vector<const char*>& values, bool simple,
            std::string* error);
  // Posts one statement, unless one is under way already, and reads its answer, giving each
  // result that holds rows to `each_result`, and the last to `keep`. When `give_way` is set it
  // answers kPending and the statement stays under way: the same call again goes on waiting
  // for it, its time already spent counted. Waits at most kStatementDeadline for the server,
  // and not at all once `abandon_` is set: the connection is then given up (Lost()).
  Outcome Exchange(const std::string& sql, const std::vector<const char*>& values, bool simple,
                   const std::atomic<bool>* give_way,
                   const std::function<void(const pg_result*)>& each_result, std::string* error,
                   Result* keep = nullptr);
  // Exchange that gives the connection up when it gives way (to give_way_).
  bool Ask(const std::string& sql, const std::vector<const char*>& values,
           const std::function<void(const pg_result*)>& each_result, std::string* error,
           Result* keep = nullptr);
  // Ends a transaction left open by a failure; the failure's state outlives it.
  void RollBack();
  bool Insert(const DownloadRecord* records, std::size_t count, std::string* error);
  // Runs one statement with text values (a null pointer is NULL); the rows of its last
  // result, nothing with `error` set on failure.
  std::optional<std::vector<std::vector<std::optional<std::string>>>> Run(
      const std::string& sql, const std::vector<const char*>& values, std::string* error);
  // Runs one query and gives its rows to `each` one at a time, fetched in batches from a
  // cursor (false: the rest are not wanted); false, with `error` set, on failure.
  bool RunEach(const std::string& sql, const std::vector<const char*>& values,
               const std::function<bool(const pg_result*, int)>& each, std::string* error);
  // Runs a COPY ... TO STDOUT and gives `each` its data as it comes, in pieces; false, with
  // `error` set, on failure or when `each` refuses a piece.
  bool CopyOut(const std::string& sql, const std::function<bool(std::string_view)>& each,
               std::string* error);
  // Asks the server to stop the running statement; what is left of its answer is still read.
  void CancelRunning();
  // Whether the socket became ready before `deadline`, and before `abandon_` or `give_way`
  // was set.
  bool Wait(bool write, std::chrono::steady_clock::time_point deadline,
            const std::atomic<bool>* give_way = nullptr);

  pg_conn* connection_;
  const std::atomic<bool>* abandon_;
  std::string server_;
  int timeout_seconds_;
  std::chrono::steady_clock::time_point connect_deadline_;
  int polling_;           // libpq's last answer while connecting
  std::string sqlstate_;  // of the last statement that failed
  std::string failure_;   // the server's message for it
  const std::atomic<bool>* give_way_ = nullptr;
  bool broken_ = false;     // given up while a statement was under way
  bool in_flight_ = false;  // a statement sent whose answer is not all read
  std::chrono::steady_clock::time_point statement_deadline_;
  SchemaStep schema_step_ = SchemaStep::kLook;
  int schema_from_ = 0;  // the version the migrations start from
  bool ready_ = false;
};

}  // namespace brindle::records
