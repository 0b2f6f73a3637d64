#include "service/history_reading.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <tuple>

#include "platform/utc_text.h"
#include "platform/utf8_path.h"
#include "records/history_recorder.h"
#include "records/server_store.h"
#include "records/set_aside_files.h"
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
                       .station = options.station,
                       .kind = options.kind,
                       .limit = options.limit,
                       .latest = options.latest,
                       .rework = options.rework,
                       .attempts = options.attempts,
                       .by_station = options.by_station};
  if (options.limit < 0) {
    *error = "--limit " + std::to_string(options.limit) + " is not 1 or more";
    return std::nullopt;
  }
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

// Upkeep writes: records set aside by a closing program, and with a server those it does not
// have yet, go in first.
void TakeInWaiting(const records::HistoryTarget& target,
                   const std::function<void(const std::string&)>& warn) {
  records::HistoryRecorder sender(
      {.target = target, .warn = warn, .close_budget = std::chrono::milliseconds(100)});
  sender.Flush(kSendWaitingTimeout);
}

bool LocalFileExists(const std::string& path) {
  std::error_code unseen;
  return std::filesystem::exists(platform::PathOfUtf8(path), unseen);
}

// The records set aside beside the file: counted in the answer, never taken in (a writer
// does that).
std::vector<DownloadRecord> SetAsideRecords(const std::string& path,
                                            const std::function<void(const std::string&)>& warn) {
  std::vector<DownloadRecord> records;
  for (auto& file : records::ReadSetAside(path)) {
    if (!file.error.empty()) {
      warn(platform::Utf8OfPath(file.file) + " cannot be read (" + file.error +
           "); its records are not in this answer");
      continue;
    }
    for (auto* part : {&file.local_only, &file.for_server}) {
      records.insert(records.end(), std::make_move_iterator(part->begin()),
                     std::make_move_iterator(part->end()));
    }
  }
  return records;
}

// The local file read without changing it: damage is the answer, not a reason to start a new
// file, and an older schema is read as it is. Records set aside beside it are in the answer.
// Nothing, with `error` set, when it cannot be read; a null reader when there is no history.
std::optional<std::unique_ptr<records::HistoryReader>> LocalReader(
    const std::string& path, const std::function<void(const std::string&)>& warn,
    std::string* error) {
  std::vector<DownloadRecord> set_aside = SetAsideRecords(path, warn);
  std::unique_ptr<records::SqliteStore> store;
  if (LocalFileExists(path)) {
    int schema = 0;
    store = records::SqliteStore::OpenForReading(path, error, &schema);
    if (!store) return std::nullopt;
    if (schema == 0) store.reset();  // no history in it yet
  }
  if (set_aside.empty()) return std::unique_ptr<records::HistoryReader>(std::move(store));
  std::string warning;
  if (!store) {
    // Only set-aside records: read from a store of their own, in memory.
    store = records::SqliteStore::Open(":memory:", nullptr, error, &warning);
    if (!store || store->InsertAll(set_aside, false, error, true) == 0) return std::nullopt;
  } else if (!store->IncludeSetAside(set_aside, error)) {
    return std::nullopt;
  }
  warn(std::to_string(set_aside.size()) + " record(s) set aside beside " + path +
       " are in this answer; the next download or station takes them into the file");
  return std::unique_ptr<records::HistoryReader>(std::move(store));
}

// With a server answering: the records of this station it does not have yet are said, not
// sent (a writer sends them).
void SayWhatWaitsForTheServer(const std::string& path,
                              const std::function<void(const std::string&)>& warn) {
  int waiting = 0;
  for (const auto& file : records::ReadSetAside(path)) {
    waiting += static_cast<int>(file.for_server.size());
  }
  std::string ignored;
  int schema = 0;
  if (auto store = records::SqliteStore::OpenForReading(path, &ignored, &schema);
      store && schema > 0) {
    waiting += std::max(store->WaitingCount(), 0);
  }
  if (waiting == 0) return;
  warn(std::to_string(waiting) + " record(s) of this station wait in " + path +
       " for the server and are not in this answer; the next download or station sends them");
}

UpkeepAnswer NotDone(HistoryAnswer::Status status, std::string message) {
  UpkeepAnswer answer;
  answer.status = status;
  answer.message = std::move(message);
  return answer;
}

HistoryAnswer Unanswered(HistoryAnswer::Status status, std::string message) {
  HistoryAnswer answer;
  answer.status = status;
  answer.message = std::move(message);
  return answer;
}

}  // namespace

HistoryAnswer ReadHistory(const HistoryQuestion& question,
                          const std::function<void(const std::string&)>& warn,
                          const records::RecordSink& each) {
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
  std::string server_error;
  if (!target->server_url.empty()) {
    // One attempt: when the server does not answer, the local copy does.
    if (auto server = records::ConnectServer(target->server_url, nullptr, &error)) {
      reader = std::move(server);
    } else {
      server_error = error;
      // A client that cannot be loaded says so itself; any other failure is the server's.
      std::string unloadable;
      const bool loaded = records::ServerClientModule(&unloadable) != nullptr;
      warn((loaded ? "cannot reach " : "") + error + "; the answer comes from the local copy " +
           target->local_path + ", which holds this station's records only");
    }
  }
  if (reader) {
    if (LocalFileExists(target->local_path)) SayWhatWaitsForTheServer(target->local_path, warn);
  } else {
    auto local = LocalReader(target->local_path, warn, &error);
    if (!local) return Unanswered(Status::Failed, error);
    if (!*local && !server_error.empty()) return Unanswered(Status::Failed, server_error);
    if (!*local) return Unanswered(Status::Empty, "no history in " + target->local_path + " yet");
    reader = std::move(*local);
  }
  HistoryAnswer answer;
  bool shown = false;  // a record given to `each`: the answer can no longer come from elsewhere
  const auto ask = [&](records::HistoryReader& from) {
    if (question.summary) {
      auto summary = from.Summary(*filter, &error);
      if (summary) answer.summary = std::move(*summary);
      return summary.has_value();
    }
    return from.Each(
        *filter,
        [&](const records::DownloadRecord& record) {
          shown = true;
          return each(record);
        },
        &error);
  };
  if (ask(*reader)) return answer;
  // A server that connected and then did not answer (a table locked past lock_timeout, the
  // statement timeout) leaves the answer to the local copy, as one that cannot be reached does.
  const bool server_answered = !target->server_url.empty() && server_error.empty();
  if (!server_answered || shown) return Unanswered(Status::Failed, error);
  warn(error + "; the answer comes from the local copy " + target->local_path +
       ", which holds this station's records only");
  reader.reset();
  auto local = LocalReader(target->local_path, warn, &error);
  if (!local) return Unanswered(Status::Failed, error);
  if (!*local) return Unanswered(Status::Empty, "no history in " + target->local_path + " yet");
  if (!ask(**local)) return Unanswered(Status::Failed, error);
  return answer;
}

UpkeepAnswer PruneSentRecords(const HistoryChoice& where, int older_than_days,
                              const std::function<void(const std::string&)>& warn) {
  using Status = HistoryAnswer::Status;
  if (older_than_days < 0) {
    return NotDone(Status::Refused,
                   "--older-than " + std::to_string(older_than_days) + " is not a number of days");
  }
  std::string error;
  const auto target = records::ResolveHistory(where, std::getenv("BRINDLEIAP_HISTORY"), &error);
  if (!target) return NotDone(Status::Refused, error);
  if (!target->enabled) return NotDone(Status::Refused, "the history is off: nothing to prune");
  if (std::string problem = records::HistoryFileProblem(target->local_path, {}); !problem.empty()) {
    return NotDone(Status::Refused, "--history " + problem);
  }
  if (!LocalFileExists(target->local_path)) {
    return NotDone(Status::Empty, "no history in " + target->local_path + " yet");
  }
  // Upkeep writes: what was set aside is taken in, and what the server has not taken yet is
  // sent first, so that more of the file may then go.
  TakeInWaiting(*target, warn);
  std::string warning;
  auto store = records::SqliteStore::Open(target->local_path, nullptr, &error, &warning);
  if (!warning.empty()) warn(warning);
  if (!store) return NotDone(Status::Failed, error);
  UpkeepAnswer answer;
  answer.done = true;
  answer.place = target->local_path;
  // A record goes only when the server asked holds it: one acknowledged by another server (the
  // station pointed elsewhere since), or removed from this one, stays.
  if (target->server_url.empty()) {
    warn(
        "no server is named (--history postgresql://... or BRINDLEIAP_HISTORY): none can be "
        "asked which records it holds, and none is removed");
    return answer;
  }
  const std::string server_name = records::DescribeServer(target->server_url);
  auto server = records::ConnectServer(target->server_url, nullptr, &error);
  if (!server) {
    return NotDone(Status::Failed, "cannot ask " + server_name +
                                       " which records it holds: " + error + "; none is removed");
  }
  const auto before = platform::UtcText(std::chrono::system_clock::now() -
                                        std::chrono::hours(24) * older_than_days);
  std::size_t elsewhere = 0;
  const auto removed = store->PruneHeld(
      before,
      [&](std::vector<std::string>& ids, std::string* failure) {
        auto held = server->Held(ids, failure);
        if (!held) return false;
        elsewhere += ids.size() - held->size();
        ids = std::move(*held);
        return true;
      },
      &error);
  if (!removed) return NotDone(Status::Failed, error);
  if (elsewhere > 0) {
    warn(std::to_string(elsewhere) + " record(s) marked as sent are not on " + server_name +
         " (taken by another server, or removed from it): they stay");
  }
  answer.removed = *removed;
  return answer;
}

UpkeepAnswer CreateServerSchema(const HistoryChoice& where) {
  using Status = HistoryAnswer::Status;
  std::string error;
  const auto target = records::ResolveHistory(where, std::getenv("BRINDLEIAP_HISTORY"), &error);
  if (!target) return NotDone(Status::Refused, error);
  if (target->server_url.empty()) {
    return NotDone(Status::Refused,
                   "--create-schema makes a PostgreSQL server's tables: name the server with "
                   "--history postgresql://...");
  }
  if (!records::ConnectServer(target->server_url, nullptr, &error)) {
    return NotDone(Status::Failed, error);
  }
  UpkeepAnswer answer;
  answer.done = true;
  answer.place = records::DescribeServer(target->server_url);
  return answer;
}

}  // namespace brindle::service
