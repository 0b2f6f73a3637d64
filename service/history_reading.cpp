#include "service/history_reading.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include "records/history_recorder.h"
#include "records/server_store.h"
#include "records/sqlite_store.h"

namespace brindle::service {

namespace {

using records::HistoryFilter;

// Long enough for a server's connect_timeout and a long spool.
constexpr auto kSendWaitingTimeout = std::chrono::seconds(60);

// The filter from the options; nothing, with `error` set, when one is refused.
std::optional<HistoryFilter> FilterOf(const HistoryQuestion& options, std::string* error) {
  HistoryFilter filter{.serial = options.serial,
                       .sha256_prefix = options.sha256,
                       .since = {},
                       .until = {},
                       .result = options.result,
                       .station = options.station};
  const bool hex = std::all_of(options.sha256.begin(), options.sha256.end(),
                               [](unsigned char c) { return std::isxdigit(c) != 0; });
  if (!hex || options.sha256.size() > 64) {
    *error = "--sha256 '" + options.sha256 + "' is not 1 to 64 hex digits";
    return std::nullopt;
  }
  std::transform(filter.sha256_prefix.begin(), filter.sha256_prefix.end(),
                 filter.sha256_prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto [text, bound, end_of, name] :
       {std::tuple{&options.since, &filter.since, false, "--since"},
        std::tuple{&options.until, &filter.until, true, "--until"}}) {
    if (text->empty()) continue;
    const auto parsed = records::ParseTimeBound(*text, end_of);
    if (!parsed) {
      *error = std::string(name) + " '" + *text +
               "' is not an ISO 8601 date or time (2026-12-15, 2026-12-15T08:30, "
               "2026-12-15T08:30:00+01:00)";
      return std::nullopt;
    }
    *bound = *parsed;
  }
  return filter;
}

void TakeInWaiting(const records::HistoryTarget& target,
                   const std::function<void(const std::string&)>& warn) {
  records::HistoryRecorder sender(
      {.target = target, .warn = warn, .close_budget = std::chrono::milliseconds(100)});
  sender.Flush(kSendWaitingTimeout);
}

HistoryAnswer Unanswered(HistoryAnswer::Status status, std::string message) {
  HistoryAnswer answer;
  answer.status = status;
  answer.message = std::move(message);
  return answer;
}

}  // namespace

HistoryAnswer ReadHistory(const HistoryQuestion& question,
                          const std::function<void(const std::string&)>& warn) {
  using Status = HistoryAnswer::Status;
  std::string error;
  const auto filter = FilterOf(question, &error);
  if (!filter) return Unanswered(Status::Refused, error);
  const auto target =
      records::ResolveHistory(question.where, std::getenv("BRINDLEIAP_HISTORY"), &error);
  if (!target) return Unanswered(Status::Refused, error);
  if (!target->enabled) {
    return Unanswered(
        Status::Refused,
        "the history is off (--history off or BRINDLEIAP_HISTORY=off): nothing to show");
  }
  if (std::string problem = records::HistoryFileProblem(target->local_path, {}); !problem.empty()) {
    return Unanswered(Status::Refused, "--history " + problem);
  }
  std::unique_ptr<records::HistoryReader> reader;
  if (!target->server_url.empty()) {
    TakeInWaiting(*target, warn);
    reader = records::ConnectServer(target->server_url, nullptr, &error);
  } else if (!std::filesystem::exists(target->local_path)) {
    return Unanswered(Status::Empty, "no history in " + target->local_path + " yet");
  } else {
    TakeInWaiting(*target, warn);
    std::string warning;
    reader = records::SqliteStore::Open(target->local_path, nullptr, &error, &warning);
    if (!warning.empty()) warn(warning);
  }
  if (!reader) return Unanswered(Status::Failed, error);
  auto found = reader->Query(*filter, &error);
  if (!found) return Unanswered(Status::Failed, error);
  HistoryAnswer answer;
  if (question.summary) {
    answer.summary = records::Summarize(*found);
  } else {
    answer.records = std::move(*found);
  }
  return answer;
}

}  // namespace brindle::service
