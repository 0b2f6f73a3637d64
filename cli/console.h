// Standard output for Status lines, standard error for the progress bar and traces.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/job_sinks.h"

namespace brindle::cli {

// A one-line bar with bytes, percent and rate, redrawn at most every 100 ms; only on a
// terminal, and cleared before the process prints anything else there. Safe from any thread:
// a stop signal's line is written from the signal watcher while the job draws.
class TerminalProgress final : public ProgressSink {
 public:
  explicit TerminalProgress(bool enabled) : enabled_(enabled) {}
  ~TerminalProgress() override { Finish(); }

  void SetRange(std::int64_t upper) override;
  void SetPosition(std::int64_t position) override;
  void Finish();
  // Takes the bar off the terminal line so that other output starts at column 0.
  void Clear();
  // Clears the bar and writes `text` to `out`, with no redraw in between.
  void WriteClear(std::FILE* out, std::string_view text);

 private:
  void Draw(std::int64_t position);
  void ClearLocked();

  std::mutex mutex_;
  bool enabled_;
  bool drawn_ = false;
  std::int64_t upper_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_draw_{};
};

// Status text with CR LF shown as plain line ends, written as it arrives.
class ConsoleStatusLog final : public StatusLog {
 public:
  explicit ConsoleStatusLog(TerminalProgress* progress = nullptr) : progress_(progress) {}
  void Append(std::string_view text) override;

 private:
  TerminalProgress* progress_;
};

// "brindleiap-cli: TEXT" on standard error: what the user must know beside the Status lines.
void Complain(const std::string& text);

// Flushes `out`; when anything written to it was lost, says so on standard error and
// answers false.
bool FlushedWithoutError(std::FILE* out);

// "HH:MM:SS", hours unbounded.
std::string FormatElapsed(std::chrono::seconds elapsed);

// "1.5 MiB" style sizes for people.
std::string FormatBytes(double bytes);

}  // namespace brindle::cli
