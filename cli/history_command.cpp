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
#include "service/history_reading.h"

namespace brindle::cli {

namespace {

using service::DownloadRecord;
using service::SummaryRow;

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

}  // namespace

int RunHistoryCommand(const HistoryOptions& options, std::FILE* out) {
  const service::HistoryAnswer answer = service::ReadHistory(
      options.question, [](const std::string& text) { Complain("history: " + text); });
  switch (answer.status) {
    case service::HistoryAnswer::Status::Refused:
      Complain(answer.message);
      return kExitBadInput;
    case service::HistoryAnswer::Status::Empty:
      Complain(answer.message);
      return kExitPass;
    case service::HistoryAnswer::Status::Failed:
      Complain("history: " + answer.message);
      return kExitOutputFailed;
    case service::HistoryAnswer::Status::Answered:
      break;
  }
  std::string text;
  if (options.question.summary) {
    if (options.json) {
      for (const auto& row : answer.summary) text += SummaryJson(row).dump() + "\n";
    } else {
      text = SummaryTable(answer.summary);
    }
  } else if (options.json) {
    for (const auto& record : answer.records)
      text += service::RecordJson(record, service::RecordForm::Shown).dump() + "\n";
  } else {
    text = RecordsTable(answer.records);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
}

}  // namespace brindle::cli
