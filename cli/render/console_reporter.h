// The production line on a console: Status lines prefixed with their device on standard
// output; on a terminal, one progress line per running device (and the station's tally) on
// standard error; the summary table at the end.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cli/console.h"
#include "line/line_events.h"

namespace brindle::cli {

using line::DeviceOutcome;
using line::ProductionReporter;
using line::Tally;

// Writes a device's debug trace on standard error without the progress lines drawing over it.
class TraceWriter {
 public:
  virtual ~TraceWriter() = default;
  // `label` is empty when there is one device.
  virtual void WriteTrace(std::string_view label, std::string_view text) = 0;
};

// A device's debug trace: each line prefixed with the device's label when there are several.
class DeviceTrace final : public DebugTrace {
 public:
  DeviceTrace(TraceWriter& writer, std::string label) : writer_(writer), label_(std::move(label)) {}
  void Trace(std::string_view text) override { writer_.WriteTrace(label_, text); }

 private:
  TraceWriter& writer_;
  const std::string label_;
};

class ConsoleReporter final : public ProductionReporter, public TraceWriter {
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
  void Counts(const Tally& tally) override;
  void Notice(std::string_view text) override;
  void Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) override;
  void WriteTrace(std::string_view label, std::string_view text) override;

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
  void Counts(const Tally& tally) override {
    for (auto* reporter : reporters_) reporter->Counts(tally);
  }
  void Notice(std::string_view text) override {
    // Every reporter would say it on standard error: once is enough.
    if (!reporters_.empty()) reporters_.back()->Notice(text);
  }
  void Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) override {
    for (auto* reporter : reporters_) reporter->Summary(outcomes, records_lost);
  }

 private:
  std::vector<ProductionReporter*> reporters_;
};

// One device, written as the plain download writes it: the Status text unchanged but for its
// line ends, the progress bar, and the elapsed time at the end.
class SingleConsoleReporter final : public ProductionReporter, public TraceWriter {
 public:
  // `simulated`: a pass also says that the virtual device holds exactly the image.
  SingleConsoleReporter(bool terminal, bool simulated)
      : progress_(terminal), log_(&progress_), simulated_(simulated) {}

  void Found(const InventoryDevice&) override {}
  void Status(const InventoryDevice&, std::string_view text,
              const std::vector<std::string>&) override {
    log_.Append(text);
  }
  void Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) override;
  void Result(const DeviceOutcome& outcome) override;
  void Counts(const Tally&) override {}
  void Notice(std::string_view text) override;
  void Summary(const std::vector<DeviceOutcome>&, int) override {}
  void WriteTrace(std::string_view label, std::string_view text) override;

 private:
  TerminalProgress progress_;
  ConsoleStatusLog log_;
  const bool simulated_;
  std::int64_t range_ = -1;
};

// The summary table: device, serial, port, result, seconds, last error.
std::string SummaryTable(const std::vector<DeviceOutcome>& outcomes, int records_lost = 0);

}  // namespace brindle::cli
