// The production line on a console: Status lines prefixed with their device on standard
// output; on a terminal, one progress line per running device (and the station's tally) on
// standard error; the summary table at the end.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/production/production_events.h"

namespace brindle::cli {

class ConsoleReporter final : public ProductionReporter {
 public:
  struct Options {
    bool terminal = false;  // standard error is a terminal: draw progress lines there
    bool station = false;   // keep a tally, ring the bell at each result
    // False beside --json, whose events own standard output: only standard error is drawn on.
    bool lines = true;
  };
  explicit ConsoleReporter(Options options) : options_(options) {}
  ~ConsoleReporter() override;

  void Found(const InventoryDevice& device) override;
  void Status(const InventoryDevice& device, std::string_view text,
              const std::vector<std::string>& lines) override;
  void Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) override;
  void Result(const DeviceOutcome& outcome) override;
  void Tally(int passed, int failed, int running) override;
  void Summary(const std::vector<DeviceOutcome>& outcomes) override;

 private:
  struct Row {
    std::string label;
    std::int64_t bytes = 0;
    std::int64_t total = 0;
  };
  void ClearLocked();
  void DrawLocked();
  Row& RowLocked(const std::string& label);

  const Options options_;
  std::mutex mutex_;
  std::vector<Row> rows_;  // running devices, in the order they were found
  std::string tally_;
  int drawn_lines_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

// Hands every event to each of several reporters in turn.
class FanOutReporter final : public ProductionReporter {
 public:
  explicit FanOutReporter(std::vector<ProductionReporter*> reporters)
      : reporters_(std::move(reporters)) {}
  void Found(const InventoryDevice& device) override {
    for (auto* reporter : reporters_) reporter->Found(device);
  }
  void Status(const InventoryDevice& device, std::string_view text,
              const std::vector<std::string>& lines) override {
    for (auto* reporter : reporters_) reporter->Status(device, text, lines);
  }
  void Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) override {
    for (auto* reporter : reporters_) reporter->Progress(device, bytes, total);
  }
  void Result(const DeviceOutcome& outcome) override {
    for (auto* reporter : reporters_) reporter->Result(outcome);
  }
  void Tally(int passed, int failed, int running) override {
    for (auto* reporter : reporters_) reporter->Tally(passed, failed, running);
  }
  void Summary(const std::vector<DeviceOutcome>& outcomes) override {
    for (auto* reporter : reporters_) reporter->Summary(outcomes);
  }

 private:
  std::vector<ProductionReporter*> reporters_;
};

// One device, written as the plain download writes it: the Status text unchanged but for its
// line ends, the progress bar, and the elapsed time at the end.
class SingleConsoleReporter final : public ProductionReporter {
 public:
  explicit SingleConsoleReporter(bool terminal) : progress_(terminal), log_(&progress_) {}

  void Found(const InventoryDevice&) override {}
  void Status(const InventoryDevice&, std::string_view text,
              const std::vector<std::string>&) override {
    log_.Append(text);
  }
  void Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) override;
  void Result(const DeviceOutcome& outcome) override;
  void Tally(int, int, int) override {}
  void Summary(const std::vector<DeviceOutcome>&) override {}

 private:
  TerminalProgress progress_;
  ConsoleStatusLog log_;
  std::int64_t range_ = -1;
};

// The summary table: device, serial, port, result, seconds, last error.
std::string SummaryTable(const std::vector<DeviceOutcome>& outcomes);

}  // namespace brindle::cli
