/*
 * Shows the events of a run to a person at a console. ConsoleReporter serves several threads under
 * one mutex: ClearLocked erases the block of progress lines from standard error, the event's own
 * text goes out, and DrawLocked puts the block back from rows_ and tally_. SingleConsoleReporter
 * leaves the drawing to its progress bar object and keeps only the last range. SummaryTable builds
 * the closing table as a string and prints nothing itself.
 */
#include "cli/render/console_reporter.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace brindle::cli {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

std::string ProgressLine(const std::string& label, std::int64_t bytes, std::int64_t total) {
  constexpr int kWidth = 24;
  // A total of 0 shows an empty bar instead of dividing by zero, and bytes beyond the total stop
  // at 100%. For 6 of 8 bytes the fraction is 0.75: 18 of the 24 cells are '#', and the text says
  // 75%.
  const double fraction =
      total > 0 ? std::clamp(static_cast<double>(bytes) / static_cast<double>(total), 0.0, 1.0)
                : 0.0;
  std::string bar(static_cast<std::size_t>(fraction * kWidth), '#');
  bar.resize(kWidth, '.');
  char text[160];
  std::snprintf(text, sizeof text, "%-16s [%s] %s / %s %3d%%", label.c_str(), bar.c_str(),
                FormatBytes(static_cast<double>(bytes)).c_str(),
                FormatBytes(static_cast<double>(total)).c_str(), static_cast<int>(fraction * 100));
  return text;
}

}  // namespace

ConsoleReporter::~ConsoleReporter() {
  std::lock_guard lock(mutex_);
  // Takes the progress lines off the screen even when the run ended without a Summary.
  ClearLocked();
}

// Adds the row when the label is new, so Progress works without an earlier Found. The reference
// points into rows_: use it only under the lock and before another row is added, which may move
// the vector's storage.
ConsoleReporter::Row& ConsoleReporter::RowLocked(const std::string& label) {
  const auto it =
      std::find_if(rows_.begin(), rows_.end(), [&](const Row& row) { return row.label == label; });
  if (it != rows_.end()) return *it;
  return rows_.emplace_back(Row{.label = label});
}

void ConsoleReporter::Found(const InventoryDevice& device) {
  std::lock_guard lock(mutex_);
  // Done before the check on lines, so that the device has its progress line beside --json too.
  RowLocked(LabelOf(device));
  if (!options_.lines) return;
  ClearLocked();
  std::printf("[%s] found %s, serial %s, port %s\n", LabelOf(device).c_str(), device.node.c_str(),
              OrDash(device.serial).c_str(), OrDash(device.port).c_str());
  // Standard output and standard error may share the screen. Unflushed, this text could appear
  // after the block is redrawn, and the next ClearLocked would then erase the wrong lines.
  std::fflush(stdout);
  DrawLocked();
}

void ConsoleReporter::Status(const InventoryDevice& device, std::string_view,
                             const std::vector<std::string>& lines) {
  if (lines.empty() || !options_.lines) return;
  const std::string prefix = std::string("[").append(LabelOf(device)).append("] ");
  std::string text;
  // The whole batch is built before the lock is taken and goes out in one write, so lines of other
  // devices do not come between.
  for (const auto& line : lines) text.append(prefix).append(line).append("\n");
  std::lock_guard lock(mutex_);
  ClearLocked();
  // A failed write (a closed pipe) is not the downloads' business; the exit code still tells.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  DrawLocked();
}

void ConsoleReporter::Progress(const InventoryDevice& device, std::int64_t bytes,
                               std::int64_t total) {
  std::lock_guard lock(mutex_);
  Row& row = RowLocked(LabelOf(device));
  row.bytes = bytes;
  row.total = total;
  const auto now = std::chrono::steady_clock::now();
  // A skipped redraw loses nothing: the row already holds the new numbers, and the next draw,
  // whichever event causes it, shows them.
  if (now - last_draw_ < kRedrawInterval) return;
  ClearLocked();
  DrawLocked();
}

void ConsoleReporter::Result(const DeviceOutcome& outcome) {
  const std::string label = LabelOf(outcome.device);
  std::lock_guard lock(mutex_);
  // Removed before the redraw below, so that the ended device has no progress line under its
  // result.
  std::erase_if(rows_, [&](const Row& row) { return row.label == label; });
  ClearLocked();
  if (options_.lines) {
    const std::string error = outcome.LastError();
    const char* result = outcome.passed() ? "PASSED" : (outcome.stopped() ? "STOPPED" : "FAILED");
    std::printf("[%s] %s in %.1f s%s%s\n", label.c_str(), result, outcome.seconds,
                error.empty() ? "" : ": ", error.c_str());
    std::fflush(stdout);
  }
  if (options_.station && options_.terminal) std::fputc('\a', stderr);
  DrawLocked();
}

void ConsoleReporter::Counts(const Tally& tally) {
  if (!options_.station) return;
  char text[128];
  std::snprintf(text, sizeof text, "passed %d  failed %d  stopped %d  in progress %d", tally.passed,
                tally.failed, tally.stopped, tally.running);
  std::lock_guard lock(mutex_);
  // An unchanged tally is not written again, which matters most when standard error is a file and
  // each change adds a line.
  if (tally_ == text) return;
  tally_ = text;
  // Off a terminal DrawLocked never draws, so there is no block to clear or restore.
  if (!options_.terminal) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  ClearLocked();
  DrawLocked();
}

void ConsoleReporter::Notice(std::string_view text) {
  std::lock_guard lock(mutex_);
  ClearLocked();
  Complain(std::string(text));
  DrawLocked();
}

void ConsoleReporter::WriteTrace(std::string_view label, std::string_view text) {
  std::string prefixed;
  // Each line of the dump carries its device, so that interleaved dumps can be told apart.
  for (std::size_t start = 0; start < text.size();) {
    // One past the line end, or the end of the text when no line end is left: "ab\ncd" gives 3,
    // then 5. The loop condition keeps empty text out, for which size() - 1 would wrap around.
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    if (!label.empty()) prefixed.append("[").append(label).append("] ");
    prefixed.append(text.substr(start, end - start));
    start = end;
  }
  std::lock_guard lock(mutex_);
  ClearLocked();
  std::fwrite(prefixed.data(), 1, prefixed.size(), stderr);
  DrawLocked();
}

void ConsoleReporter::Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) {
  std::lock_guard lock(mutex_);
  // Emptied so that no later draw brings them back. ClearLocked still knows how much to erase,
  // because it goes by drawn_lines_ and not by the rows.
  rows_.clear();
  tally_.clear();
  ClearLocked();
  if (!options_.lines || outcomes.empty()) return;
  const std::string table = SummaryTable(outcomes, records_lost);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
}

void ConsoleReporter::ClearLocked() {
  if (drawn_lines_ == 0) return;
  // Moves the cursor up to the first line of the block and erases from there to the end of the
  // screen. This relies on each drawn line ending in a line feed, which leaves the cursor just
  // below the block.
  std::fprintf(stderr, "\033[%dA\033[J", drawn_lines_);
  std::fflush(stderr);
  drawn_lines_ = 0;
}

void ConsoleReporter::DrawLocked() {
  if (!options_.terminal) return;
  std::string block;
  int lines = 0;
  for (const Row& row : rows_) {
    block += ProgressLine(row.label, row.bytes, row.total) + "\n";
    ++lines;
  }
  if (options_.station && !tally_.empty()) {
    block += tally_ + "\n";
    ++lines;
  }
  std::fwrite(block.data(), 1, block.size(), stderr);
  std::fflush(stderr);
  // Must match the line feeds just written, since ClearLocked moves up by this number; 0 makes the
  // next clear do nothing.
  drawn_lines_ = lines;
  last_draw_ = std::chrono::steady_clock::now();
}

void SingleConsoleReporter::Progress(const InventoryDevice&, std::int64_t bytes,
                                     std::int64_t total) {
  // range_ starts at -1, so the first call sets the range even for a total of 0.
  if (total != range_) {
    range_ = total;
    progress_.SetRange(total);
  }
  progress_.SetPosition(bytes);
}

void SingleConsoleReporter::Notice(std::string_view text) {
  // Cleared and written under the bar's own lock, so that no redraw comes in between.
  progress_.WriteClear(stderr, "brindleiap-cli: " + std::string(text) + "\n");
}

void SingleConsoleReporter::WriteTrace(std::string_view, std::string_view text) {
  progress_.WriteClear(stderr, text);
}

void SingleConsoleReporter::Result(const DeviceOutcome& outcome) {
  // A stopped download's bar goes; a finished one stays, full or where it ended.
  if (outcome.stopped()) {
    progress_.Clear();
  } else {
    progress_.Finish();
  }
  // The cast drops the fraction: 12.9 s is shown as 12 s.
  std::printf("Time Cost: %s\n",
              FormatElapsed(std::chrono::seconds(static_cast<long long>(outcome.seconds))).c_str());
  if (outcome.passed() && simulated_) {
    std::printf("Virtual device received %llu bytes, identical to the image.\n",
                static_cast<unsigned long long>(outcome.download.bytes_acknowledged));
  }
  std::fflush(stdout);
  // The Status lines tell the story; this says in one line why it ended.
  if (!outcome.passed()) {
    std::fprintf(stderr, "brindleiap-cli: download %s: %s\n",
                 outcome.stopped() ? "stopped" : "failed", outcome.LastError().c_str());
  }
}

std::string SummaryTable(const std::vector<DeviceOutcome>& outcomes, int records_lost) {
  // The headings are a row like the others, so they count towards the column widths.
  std::vector<std::array<std::string, 6>> cells = {
      {"DEVICE", "SERIAL", "PORT", "RESULT", "SECONDS", "LAST ERROR"}};
  for (const auto& outcome : outcomes) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", outcome.seconds);
    const char* result = outcome.passed() ? "pass" : (outcome.stopped() ? "STOPPED" : "FAIL");
    cells.push_back({outcome.device.node, OrDash(outcome.device.serial),
                     OrDash(outcome.device.port), result, seconds, OrDash(outcome.LastError())});
  }
  std::array<std::size_t, 6> width{};
  for (const auto& row : cells) {
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string table;
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the widest cell plus two spaces: "-" in a column six wide gets 7. The last column
      // gets none, so lines have no trailing blanks.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    table += line + "\n";
  }
  // Passed boards without their records are not traceable: the table must not read as all well.
  if (records_lost > 0) {
    table += std::to_string(records_lost) + (records_lost == 1 ? " record was" : " records were") +
             " not kept in the traceability log or the history asked for: this run is not "
             "traceable\n";
  }
  return table;
}

}  // namespace brindle::cli
