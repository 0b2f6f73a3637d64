// A factory's history on its PostgreSQL server, shared by many stations. Records are keyed by
// their id: sending one the server already has changes nothing, so a record sent again after
// a lost answer is still counted once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/history_query.h"

struct pg_conn;

namespace brindle::records {

inline constexpr int kPostgresSchemaVersion = 2;

// Whether a --history value names a server rather than a file.
bool IsServerUrl(const std::string& text);

// Empty when libpq can use `url` as it is; otherwise why not. A password in it is refused:
// it would sit on a command line or in the environment for every user to read; libpq takes
// it from ~/.pgpass or PGPASSFILE instead. The answer never repeats the URL.
std::string CheckServerUrl(const std::string& url);

// "host:port/database" as libpq reads the URL, for messages; never the password.
std::string DescribeServer(const std::string& url);

class PostgresStore final : public HistoryReader {
 public:
  enum class Connecting { kReady, kPending, kFailed };

  // Connects, waiting at most the URL's connect_timeout (5 s when it gives none), and brings
  // the schema to this version. While `abandon` is set, every wait gives up at once.
  static std::unique_ptr<PostgresStore> Connect(const std::string& url,
                                                const std::atomic<bool>* abandon,
                                                std::string* error);
  // Begins connecting without waiting for the server; FinishConnecting takes it on. Null,
  // with `error` set, for a URL that cannot be used.
  static std::unique_ptr<PostgresStore> StartConnecting(const std::string& url,
                                                        const std::atomic<bool>* abandon,
                                                        std::string* error);
  ~PostgresStore() override;
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // Takes the connection on until it is up with the schema current, or it fails (`error`
  // set), or its connect_timeout passes. While `give_way` is set it stops waiting and answers
  // kPending: the same attempt goes on at the next call, its time already spent counted.
  Connecting FinishConnecting(const std::atomic<bool>* give_way, std::string* error);
  // A record the server refused for what it holds, and the server's reason.
  struct Refusal {
    std::string record_id;
    std::string reason;
  };
  // Sends the records; those the server has already are left as they are. One the server
  // refuses for its content goes into `refused` and holds back none of the others; false
  // only when the server could not be asked.
  bool Send(const std::vector<DownloadRecord>& records, std::vector<Refusal>* refused,
            std::string* error);
  std::optional<std::vector<DownloadRecord>> Query(const HistoryFilter& filter,
                                                   std::string* error) override;
  // Whether the connection failed, was lost, or was given up since.
  bool Lost() const;
  // While `give_way` is set, a statement waiting for its answer is given up with the
  // connection, so that the records that came meanwhile are not held back.
  void SetGiveWay(const std::atomic<bool>* give_way) { give_way_ = give_way; }

 private:
  PostgresStore(pg_conn* connection, const std::atomic<bool>* abandon, std::string server,
                int timeout_seconds);
  bool PrepareSchema(std::string* error);
  bool Insert(const DownloadRecord* records, std::size_t count, std::string* error);
  // Runs one statement with text values (a null pointer is NULL); the rows of its last
  // result, nothing with `error` set on failure.
  std::optional<std::vector<std::vector<std::optional<std::string>>>> Run(
      const std::string& sql, const std::vector<const char*>& values, std::string* error);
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
  const std::atomic<bool>* give_way_ = nullptr;
  bool broken_ = false;  // given up while a statement was under way
  bool ready_ = false;
};

}  // namespace brindle::records
