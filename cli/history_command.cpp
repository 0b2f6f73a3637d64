/*
 * Prints the download history as a table, CSV or JSON Lines, or does one of two upkeep jobs on it
 * instead. ReadHistory calls back with one record at a time, and the callback writes it at once or
 * adds it to a paged table; summaries come back with the answer and are written afterwards. CSV
 * lines are made from the same JSON objects as the JSON output, so both share keys and order.
 * Write errors are left on the stream and turned into the exit code at the end.
 */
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
#include "platform/utf8_path.h"
#include "service/history_reading.h"

namespace brindle::cli {

namespace {

using service::DownloadRecord;
using service::SummaryRow;

// The last part of a stored path, read as UTF-8 whatever the code page.
std::string FileNameOf(const std::string& path) {
  return platform::Utf8OfPath(platform::PathOfUtf8(path).filename());
}

// Keeps an empty cell visible, so that the columns after it are not misread.
std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

// A table whose columns are as wide as their widest cell so far: rows are written a page at
// a time, so that a long listing is never held whole; a later page may widen a column.
template <std::size_t N>
class TableWriter {
 public:
  // The owner must call Flush() after the last Add(): a page of fewer than 1000 rows is not
  // written by itself, and there is no destructor to do it.
  explicit TableWriter(std::FILE* out) : out_(out) {}
  void Add(std::array<std::string, N> row) {
    page_.push_back(std::move(row));
    if (page_.size() >= kPageRows) Flush();
  }
  void Flush() {
    for (const auto& row : page_) {
      // The whole page is measured before its first line is written. Widths carry over from
      // earlier pages and never shrink.
      for (std::size_t i = 0; i < N; ++i) width_[i] = std::max(width_[i], row[i].size());
    }
    std::string text;
    for (const auto& row : page_) {
      std::string line;
      for (std::size_t i = 0; i < N; ++i) {
        line += row[i];
        // Pads to the column width plus a gap of two: a 2-character cell in a column 6 wide gets 6
        // - 2 + 2 = 6 blanks. The last column gets none, and blanks left by empty last cells are
        // trimmed below.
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

std::string PercentText(std::optional<double> share) {
  // No share is not the same as a share of zero: the first shows "-", the second "0.0%". A share
  // of 0.985 shows "98.5%".
  if (!share) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%", *share * 100.0);
  return text;
}

// The order must match the nine header names that RunHistoryCommand adds. The hash is cut to 12
// characters to keep the table narrow; a shorter one is taken whole.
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

void WriteSummaryTable(const std::vector<SummaryRow>& rows, bool by_station, std::FILE* out) {
  // The last five cells of both layouts, in the order of their headers from PASSED to FIRST PASS.
  const auto counts = [](const SummaryRow& row) {
    return std::array<std::string, 5>{std::to_string(row.passed), std::to_string(row.failed),
                                      std::to_string(row.stopped), PercentText(row.yield()),
                                      PercentText(row.first_pass_yield())};
  };
  if (by_station) {
    TableWriter<7> table(out);
    table.Add({"DAY", "STATION", "PASSED", "FAILED", "STOPPED", "YIELD", "FIRST PASS"});
    for (const auto& row : rows) {
      const auto c = counts(row);
      table.Add({row.day, row.station, c[0], c[1], c[2], c[3], c[4]});
    }
    table.Flush();
    return;
  }
  TableWriter<8> table(out);
  table.Add({"DAY", "IMAGE", "SHA-256", "PASSED", "FAILED", "STOPPED", "YIELD", "FIRST PASS"});
  for (const auto& row : rows) {
    const auto c = counts(row);
    table.Add({row.day, FileNameOf(row.image_path), row.image_sha256.substr(0, 12), c[0], c[1],
               c[2], c[3], c[4]});
  }
  table.Flush();
}

// The ordered type keeps keys in the order they are set, which becomes the CSV column order. The
// keys depend on `by_station` alone, never on the row's values, so a header made from an empty row
// fits every row.
nlohmann::ordered_json SummaryJson(const SummaryRow& row, bool by_station) {
  nlohmann::ordered_json json = {{"day", row.day}};
  if (by_station) {
    json["station"] = row.station;
  } else {
    json["image"] = row.image_path;
    json["sha256"] = row.image_sha256;
  }
  json["passed"] = row.passed;
  json["failed"] = row.failed;
  json["stopped"] = row.stopped;
  // Set to null first so that the key exists even without a yield; left out, it would shift the
  // CSV cells after it.
  json["yield"] = nullptr;
  if (row.yield()) json["yield"] = *row.yield();
  json["boards"] = row.boards;
  json["first_pass_yield"] = nullptr;
  if (row.first_pass_yield()) json["first_pass_yield"] = *row.first_pass_yield();
  return json;
}

// RFC 4180, and a cell a spreadsheet would take for a formula starts with ' so that it is not:
// one that starts with =, +, - or @, or with a tab or a carriage return that a spreadsheet may
// skip before one of them (a record an older version kept, or another station's).
std::string CsvCell(const nlohmann::ordered_json& value) {
  std::string text;
  if (value.is_string()) {
    // Taken as plain text, since dump() would add JSON quotes and escapes. A null falls through
    // both branches and gives an empty cell.
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    text = value.dump();
  }
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    // Done before the quoting, so that the mark ends up inside the quotes: =A1,"x" becomes
    // "'=A1,""x""".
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
  // A flag and not line.empty(): an empty first cell leaves the line empty, yet the comma after it
  // is still needed.
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) line += ',';
    first = false;
    line += header ? CsvCell(key) : CsvCell(value);
  }
  return line + "\r\n";
}

// A failure is not reported here; it stays in the stream's error flag, which FlushedWithoutError
// reads at the end.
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
    // Finding nothing to work on is said but does not count as a failure.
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
  // The records are already removed by now; a failing code here means that the line telling so was
  // lost.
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
  // Upkeep comes before reading, and pruning before the schema when both are set; neither goes on
  // to list records.
  if (options.prune_sent) return PruneSent(options, out);
  if (options.create_schema) return CreateSchema(options, out);
  TableWriter<9> table(out);
  bool header_written = false;
  // A reader that has gone away (a closed pipe) ends the listing.
  const auto each = [&](const DownloadRecord& record) {
    if (options.csv) {
      const auto json = service::RecordJson(record, service::RecordForm::Shown);
      // The header comes from the first record's own keys, so it is written only once a record has
      // arrived.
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
    // Table rows wait in their page, so for a table a lost reader shows only after a page of 1000
    // has been written.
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
      // Rows read before the failure may still wait in the page; they are written before the error
      // is said. CSV and JSON rows have already gone to the stream.
      table.Flush();
      Complain("history: " + answer.message);
      return kExitOutputFailed;
    case service::HistoryAnswer::Status::Answered:
      break;
  }
  if (options.question.summary) {
    const bool by_station = options.question.by_station;
    if (options.csv) {
      // Built from an empty row, so a summary without rows still has its header line.
      Write(out, CsvLine(SummaryJson(SummaryRow{}, by_station), true));
      for (const auto& row : answer.summary) {
        Write(out, CsvLine(SummaryJson(row, by_station), false));
      }
    } else if (options.json) {
      for (const auto& row : answer.summary) {
        const std::string line = SummaryJson(row, by_station).dump() + "\n";
        std::fwrite(line.data(), 1, line.size(), out);
      }
    } else {
      WriteSummaryTable(answer.summary, by_station, out);
    }
  } else if (options.csv) {
    if (!header_written) {
      // No record came to take the keys from, so an empty one supplies them and the output is a
      // header alone. JSON Lines has no header, so there an empty answer prints nothing.
      Write(out, CsvLine(service::RecordJson(DownloadRecord{}, service::RecordForm::Shown), true));
    }
  } else if (!options.json) {
    if (!header_written) {
      table.Add({"STARTED (UTC)", "STATION", "SERIAL", "PORT", "RESULT", "KIND", "IMAGE", "SHA-256",
                 "LAST ERROR"});
    }
    // Writes the last, partly filled page, or the lone header when no record matched.
    table.Flush();
  }
  // Also catches a write that failed earlier, such as the one that ended the listing.
  return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
}

}  // namespace brindle::cli
