#include "cli/history_command.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "service/history_reading.h"

namespace brindle::cli {

namespace {

using service::DownloadRecord;
using service::SummaryRow;

// The last part of a stored path, from its text: a path from another system, or in UTF-8 on
// Windows, is no path of this one.
std::string FileNameOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

// A table whose columns are as wide as their widest cell so far: rows are written a page at
// a time, so that a long listing is never held whole; a later page may widen a column.
template <std::size_t N>
class TableWriter {
 public:
  explicit TableWriter(std::FILE* out) : out_(out) {}
  void Add(std::array<std::string, N> row) {
    page_.push_back(std::move(row));
    if (page_.size() >= kPageRows) Flush();
  }
  void Flush() {
    for (const auto& row : page_) {
      for (std::size_t i = 0; i < N; ++i) width_[i] = std::max(width_[i], row[i].size());
    }
    std::string text;
    for (const auto& row : page_) {
      std::string line;
      for (std::size_t i = 0; i < N; ++i) {
        line += row[i];
        if (i + 1 < N) line.append(width_[i] - row[i].size() + 2, ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      text += line;
      text += '\n';
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    page_.clear();
  }

 private:
  static constexpr std::size_t kPageRows = 1000;
  std::FILE* out_;
  std::vector<std::array<std::string, N>> page_;
  std::array<std::size_t, N> width_{};
};

std::string YieldText(const SummaryRow& row) {
  if (!row.yield()) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", *row.yield() * 100.0);
  return text;
}

std::array<std::string, 9> RecordCells(const DownloadRecord& record) {
  return {record.started_at,
          record.station,
          OrDash(record.serial),
          OrDash(record.port),
          record.result,
          record.outcome_kind,
          FileNameOf(record.image_path),
          record.image_sha256.substr(0, 12),
          OrDash(record.last_error)};
}

void WriteSummaryTable(const std::vector<SummaryRow>& rows, std::FILE* out) {
  TableWriter<7> table(out);
  table.Add({"DAY", "IMAGE", "SHA-256", "PASSED", "FAILED", "STOPPED", "YIELD"});
  for (const auto& row : rows) {
    table.Add({row.day, FileNameOf(row.image_path), row.image_sha256.substr(0, 12),
               std::to_string(row.passed), std::to_string(row.failed), std::to_string(row.stopped),
               YieldText(row)});
  }
  table.Flush();
}

nlohmann::ordered_json SummaryJson(const SummaryRow& row) {
  nlohmann::ordered_json json = {
      {"day", row.day},       {"image", row.image_path}, {"sha256", row.image_sha256},
      {"passed", row.passed}, {"failed", row.failed},    {"stopped", row.stopped},
      {"yield", nullptr}};
  if (row.yield()) json["yield"] = *row.yield();
  return json;
}

// RFC 4180, and a cell a spreadsheet would take for a formula starts with ' so that it is not.
std::string CsvCell(const nlohmann::ordered_json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    text = value.dump();
  }
  if (!text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos) {
    text.insert(0, 1, '\'');
  }
  if (text.find_first_of("\",\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// The object's keys (`header`) or its values, as one CSV line.
std::string CsvLine(const nlohmann::ordered_json& object, bool header) {
  std::string line;
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) line += ',';
    first = false;
    line += header ? CsvCell(key) : CsvCell(value);
  }
  return line + "\r\n";
}

void Write(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

// The exit code of upkeep that was not done, said on standard error.
int NotDone(const service::UpkeepAnswer& answer) {
  using Status = service::HistoryAnswer::Status;
  Complain((answer.status == Status::Failed ? "history: " : "") + answer.message);
  switch (answer.status) {
    case Status::Refused:
      return kExitBadInput;
    case Status::Empty:
      return kExitPass;
    default:
      return kExitOutputFailed;
  }
}

int PruneSent(const HistoryOptions& options, std::FILE* out) {
  const service::UpkeepAnswer answer =
      service::PruneSentRecords(options.question.where, options.older_than_days,
                                [](const std::string& text) { Complain("history: " + text); });
  if (!answer.done) return NotDone(answer);
  Write(out, "removed " + std::to_string(answer.removed) +
                 " record(s) the server has, started more than " +
                 std::to_string(options.older_than_days) + " day(s) ago, from " + answer.place +
                 "\n");
  return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
}

int CreateSchema(const HistoryOptions& options, std::FILE* out) {
  const service::UpkeepAnswer answer = service::CreateServerSchema(options.question.where);
  if (!answer.done) return NotDone(answer);
  Write(out, "the history's tables on " + answer.place + " are ready for this version\n");
  return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
}

}  // namespace

int RunHistoryCommand(const HistoryOptions& options, std::FILE* out) {
  if (options.prune_sent) return PruneSent(options, out);
  if (options.create_schema) return CreateSchema(options, out);
  TableWriter<9> table(out);
  bool header_written = false;
  // A reader that has gone away (a closed pipe) ends the listing.
  const auto each = [&](const DownloadRecord& record) {
    if (options.csv) {
      const auto json = service::RecordJson(record, service::RecordForm::Shown);
      if (!header_written) Write(out, CsvLine(json, true));
      header_written = true;
      Write(out, CsvLine(json, false));
    } else if (options.json) {
      const std::string line =
          service::RecordJson(record, service::RecordForm::Shown).dump() + "\n";
      std::fwrite(line.data(), 1, line.size(), out);
    } else {
      if (!header_written) {
        table.Add({"STARTED (UTC)", "STATION", "SERIAL", "PORT", "RESULT", "KIND", "IMAGE",
                   "SHA-256", "LAST ERROR"});
        header_written = true;
      }
      table.Add(RecordCells(record));
    }
    return std::ferror(out) == 0;
  };
  const service::HistoryAnswer answer = service::ReadHistory(
      options.question, [](const std::string& text) { Complain("history: " + text); }, each);
  switch (answer.status) {
    case service::HistoryAnswer::Status::Refused:
      Complain(answer.message);
      return kExitBadInput;
    case service::HistoryAnswer::Status::Empty:
      Complain(answer.message);
      return kExitPass;
    case service::HistoryAnswer::Status::Failed:
      table.Flush();
      Complain("history: " + answer.message);
      return kExitOutputFailed;
    case service::HistoryAnswer::Status::Answered:
      break;
  }
  if (options.question.summary) {
    if (options.csv) {
      Write(out, CsvLine(SummaryJson(SummaryRow{}), true));
      for (const auto& row : answer.summary) Write(out, CsvLine(SummaryJson(row), false));
    } else if (options.json) {
      for (const auto& row : answer.summary) {
        const std::string line = SummaryJson(row).dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
      }
    } else {
      WriteSummaryTable(answer.summary, out);
    }
  } else if (options.csv) {
    if (!header_written) {
      Write(out, CsvLine(service::RecordJson(DownloadRecord{}, service::RecordForm::Shown), true));
    }
  } else if (!options.json) {
    if (!header_written) {
      table.Add({"STARTED (UTC)", "STATION", "SERIAL", "PORT", "RESULT", "KIND", "IMAGE", "SHA-256",
                 "LAST ERROR"});
    }
    table.Flush();
  }
  return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
}

}  // namespace brindle::cli
