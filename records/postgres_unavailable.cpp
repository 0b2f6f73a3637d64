// The Windows build has no libpq: a server history is refused, once and in so many words,
// where a URL is first looked at. No PostgresStore is ever made.
#include "records/postgres_store.h"

namespace brindle::records {

namespace {

constexpr const char* kUnavailable =
    "a history on a PostgreSQL server is not available in the Windows build";

}  // namespace

bool IsServerUrl(const std::string& text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

// The answer is never empty and the URL is not read, so a well-formed one is refused like any
// other.
std::string CheckServerUrl(const std::string&) {
  return std::string("cannot be used: ") + kUnavailable;
}

std::string DescribeServer(const std::string&) {
  return "the PostgreSQL server";
}

// Returns at once, as neither the URL nor the flag is used. `error` is written without a null
// check, so it must point to a string.
std::unique_ptr<PostgresStore> PostgresStore::Connect(const std::string&, const std::atomic<bool>*,
                                                      std::string* error) {
  *error = kUnavailable;
  return nullptr;
}

std::unique_ptr<PostgresStore> PostgresStore::StartConnecting(const std::string&,
                                                              const std::atomic<bool>*,
                                                              std::string* error) {
  *error = kUnavailable;
  return nullptr;
}

PostgresStore::~PostgresStore() = default;

PostgresStore::Connecting PostgresStore::FinishConnecting(const std::atomic<bool>*,
                                                          std::string* error) {
  *error = kUnavailable;
  return Connecting::kFailed;
}

bool PostgresStore::Send(const std::vector<DownloadRecord>&, std::string* error) {
  *error = kUnavailable;
  return false;
}

// Answers nullopt rather than an empty list, which would read as a history without matching
// records.
std::optional<std::vector<DownloadRecord>> PostgresStore::Query(const HistoryFilter&,
                                                                std::string* error) {
  *error = kUnavailable;
  return std::nullopt;
}

// Constant, in step with FinishConnecting and Send, which fail on each call.
bool PostgresStore::Lost() const {
  return true;
}

}  // namespace brindle::records
