#include "cli/history_command.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "records/history_query.h"
#include "records/history_recorder.h"
#include "records/postgres_store.h"
#include "records/sqlite_store.h"

namespace brindle::cli {

namespace {

using records::HistoryFilter;
using records::DownloadRecord;
using records::SummaryRow;

// Long enough for a server's connect_timeout and a long spool.
constexpr auto kSendWaitingTimeout = std::chrono::seconds(60);

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

template <std::size_t N>
std::string Table(const std::vector<std::array<std::string, N>>& cells) {
  std::array<std::size_t, N> width{};
  for (const auto& row : cells) {
    for (std::size_t i = 0; i < N; ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string table;
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t i = 0; i < N; ++i) {
      line += row[i];
      if (i + 1 < N) line.append(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    table += line;
    table += '\n';
  }
  return table;
}

std::string YieldText(const SummaryRow& row) {
  if (!row.yield()) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", *row.yield() * 100.0);
  return text;
}

std::string RecordsTable(const std::vector<DownloadRecord>& records) {
  std::vector<std::array<std::string, 9>> cells = {{"STARTED (UTC)", "STATION", "SERIAL", "PORT",
                                                    "RESULT", "KIND", "IMAGE", "SHA-256",
                                                    "LAST ERROR"}};
  for (const auto& record : records) {
    cells.push_back({record.started_at, record.station, OrDash(record.serial), OrDash(record.port),
                     record.result, record.outcome_kind,
                     std::filesystem::path(record.image_path).filename().string(),
                     record.image_sha256.substr(0, 12), OrDash(record.last_error)});
  }
  return Table(cells);
}

std::string SummaryTable(const std::vector<SummaryRow>& rows) {
  std::vector<std::array<std::string, 7>> cells = {
      {"DAY", "IMAGE", "SHA-256", "PASSED", "FAILED", "STOPPED", "YIELD"}};
  for (const auto& row : rows) {
    cells.push_back({row.day, std::filesystem::path(row.image_path).filename().string(),
                     row.image_sha256.substr(0, 12), std::to_string(row.passed),
                     std::to_string(row.failed), std::to_string(row.stopped), YieldText(row)});
  }
  return Table(cells);
}

nlohmann::ordered_json SummaryJson(const SummaryRow& row) {
  nlohmann::ordered_json json = {
      {"day", row.day},       {"image", row.image_path}, {"sha256", row.image_sha256},
      {"passed", row.passed}, {"failed", row.failed},    {"stopped", row.stopped},
      {"yield", nullptr}};
  if (row.yield()) json["yield"] = *row.yield();
  return json;
}

// The filter from the options; nothing, with `error` set, when one is refused.
std::optional<HistoryFilter> FilterOf(const HistoryOptions& options, std::string* error) {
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

// What waits goes first, so that the answer holds it too: records a closing program set aside
// beside the file are taken in, and with a server, those the server does not have yet are
// sent.
void TakeInWaiting(const records::HistoryTarget& target) {
  records::HistoryRecorder sender(
      {.target = target,
       .warn = [](const std::string& text) { Complain("history: " + text); },
       .close_budget = std::chrono::milliseconds(100)});
  sender.Flush(kSendWaitingTimeout);
}

}  // namespace

int RunHistoryCommand(const HistoryOptions& options, std::FILE* out) {
  std::string error;
  const auto filter = FilterOf(options, &error);
  if (!filter) {
    Complain(error);
    return kExitBadInput;
  }
  const auto target =
      records::ResolveHistory(options.where, std::getenv("BRINDLEIAP_HISTORY"), &error);
  if (!target) {
    Complain(error);
    return kExitBadInput;
  }
  if (!target->enabled) {
    Complain("the history is off (--history off or BRINDLEIAP_HISTORY=off): nothing to show");
    return kExitBadInput;
  }
  std::unique_ptr<records::HistoryReader> reader;
  if (!target->server_url.empty()) {
    TakeInWaiting(*target);
    reader = records::PostgresStore::Connect(target->server_url, nullptr, &error);
  } else if (!std::filesystem::exists(target->local_path)) {
    Complain("no history in " + target->local_path + " yet");
    return kExitPass;
  } else {
    TakeInWaiting(*target);
    std::string warning;
    reader = records::SqliteStore::Open(target->local_path, nullptr, &error, &warning);
    if (!warning.empty()) Complain("history: " + warning);
  }
  if (!reader) {
    Complain("history: " + error);
    return kExitOutputFailed;
  }
  const auto records = reader->Query(*filter, &error);
  if (!records) {
    Complain("history: " + error);
    return kExitOutputFailed;
  }
  std::string text;
  if (options.summary) {
    const auto rows = records::Summarize(*records);
    if (options.json) {
      for (const auto& row : rows) text += SummaryJson(row).dump() + "\n";
    } else {
      text = SummaryTable(rows);
    }
  } else if (options.json) {
    for (const auto& record : *records) text += records::RecordJson(record, records::RecordForm::Shown).dump() + "\n";
  } else {
    text = RecordsTable(*records);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
}

}  // namespace brindle::cli
