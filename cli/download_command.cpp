#include "cli/download_command.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/exit_codes.h"
#include "cli/input_checks.h"
#include "cli/render/console_reporter.h"
#include "cli/render/json_events.h"
#include "cli/staged_signals.h"
#include "engine/hex_id.h"
#include "engine/line_splitter.h"
#include "engine/operator_lines.h"
#include "platform/stop_signals.h"
#include "platform/terminal.h"
#include "service/run_preparation.h"

namespace brindle::cli {

const char* const kJsonEventsHelp =
    "With --json, standard output carries JSON Lines only, one object per line with an "
    "\"event\" key: found {device, serial, port, vid_pid}; status {device, line}; progress "
    "{device, bytes, total}; busy {device, serial, port, vid_pid} for a device another program "
    "holds; result {device, serial, port, ok, result, kind, block, bytes, "
    "seconds, image, sha256, type, last_error}; summary {passed, failed, stopped, records_lost}; "
    "error "
    "{exit_code, message, kind} when the input is refused. `list --json` gives one device {device, "
    "vid_pid, serial, port, interface, syspath, name, output, access} per interface.";

namespace {

using line::LineResult;

// Notices always reach the user; the per-call details only with --trace, otherwise the last
// one is kept to explain a failed download.
class DiagnosticsPrinter {
 public:
  explicit DiagnosticsPrinter(bool trace) : trace_(trace) {}

  DiagnosticSink sink() {
    return [this](DiagnosticKind kind, std::string_view text) {
      std::lock_guard lock(mutex_);
      if (kind != DiagnosticKind::Detail || trace_) {
        Complain(std::string(text));
      } else {
        last_detail_ = text;
      }
    };
  }

  std::string last_detail() {
    std::lock_guard lock(mutex_);
    return last_detail_;
  }

 private:
  const bool trace_;
  std::mutex mutex_;
  std::string last_detail_;
};

// Where the signals' stages land: the line once it runs. A stage reached before that waits for
// the line, which then starts as stopped as asked: after the first signal no job starts.
class StopRequests {
 public:
  explicit StopRequests(int stages) : stages_(stages) {}

  // From the signal watcher.
  void Take(int stage, int signal_number) {
    std::lock_guard lock(mutex_);
    reached_ = stage;
    signal_number_ = signal_number;
    if (run_ != nullptr) Apply(stage);
  }
  void Attach(service::PreparedRun* run) {
    std::lock_guard lock(mutex_);
    run_ = run;
    for (int stage = 1; stage <= reached_; ++stage) Apply(stage);
  }
  void Detach() {
    std::lock_guard lock(mutex_);
    run_ = nullptr;
  }
  // The signal that stopped the jobs; 0 when none did.
  int stop_signal() {
    std::lock_guard lock(mutex_);
    return stop_signal_;
  }

 private:
  void Apply(int stage) {
    if (stage < stages_) {
      std::fprintf(stderr,
                   "brindleiap-cli: taking no new devices; the running jobs finish (a second "
                   "signal stops them)\n");
      run_->StopTaking();
    } else {
      stop_signal_ = signal_number_;
      run_->StopRunning();
    }
  }

  const int stages_;
  std::mutex mutex_;
  service::PreparedRun* run_ = nullptr;
  int reached_ = 0;
  int signal_number_ = 0;
  int stop_signal_ = 0;
};

// Refusals before any device is touched: said on standard error, and with --json also as an
// event, since a script reading standard output would otherwise see nothing at all.
class Refusals {
 public:
  explicit Refusals(bool json) : json_(json) {}
  int Refuse(const std::string& message, bool said = false, std::string_view kind = {}) {
    if (!said) Complain(message);
    if (json_) {
      JsonLines lines(stdout);
      lines.Write(ErrorEvent(message, kind));
    }
    return kExitBadInput;
  }

 private:
  const bool json_;
};

// Status text where standard output is not the Status pane (a line of devices, JSON): each
// line on standard error as the command line's own.
class StderrStatusLog final : public StatusLog {
 public:
  void Append(std::string_view text) override {
    for (const auto& line : lines_.Add(text)) Complain(line);
  }

 private:
  LineSplitter lines_;
};

// The console and JSON renderings of the line's events, behind the queue that keeps a slow
// reader from holding up the jobs.
struct Reporters {
  std::unique_ptr<JsonLines> json_lines;
  std::unique_ptr<JsonReporter> json;
  std::unique_ptr<ConsoleReporter> console;
  std::unique_ptr<SingleConsoleReporter> single;
  std::unique_ptr<FanOutReporter> fan_out;
  ProductionReporter* inner = nullptr;  // the one the line reports to
  TraceWriter* traces = nullptr;
};

Reporters MakeReporters(const ProductionOptions& options, const ImageFacts& image, bool several) {
  Reporters reporters;
  const bool terminal = platform::StandardErrorIsTerminal();
  ProductionReporter*& inner = reporters.inner;
  if (options.json) {
    reporters.json_lines = std::make_unique<JsonLines>(stdout);
    reporters.json =
        std::make_unique<JsonReporter>(*reporters.json_lines, image,
                                       JsonReporter::Marks{.operator_name = options.operator_name,
                                                           .work_order = options.work_order});
    // Someone watching the terminal still sees the progress lines, the tally and the bell.
    reporters.console = std::make_unique<ConsoleReporter>(
        ConsoleReporter::Options{.terminal = terminal, .station = options.station, .lines = false});
    reporters.fan_out = std::make_unique<FanOutReporter>(
        std::vector<ProductionReporter*>{reporters.json.get(), reporters.console.get()});
    inner = reporters.fan_out.get();
    reporters.traces = reporters.console.get();
  } else if (several) {
    reporters.console = std::make_unique<ConsoleReporter>(
        ConsoleReporter::Options{.terminal = terminal, .station = options.station});
    inner = reporters.console.get();
    reporters.traces = reporters.console.get();
  } else {
    reporters.single = std::make_unique<SingleConsoleReporter>(terminal, options.simulate);
    inner = reporters.single.get();
    reporters.traces = reporters.single.get();
  }
  return reporters;
}

}  // namespace

int RunDownloadCommand(const DownloadOptions& download, const HardwareOptions& hardware,
                       const ProductionOptions& options, StagedSignals& signals) {
  // Station: stop taking devices, then stop the jobs, then exit. Otherwise no new devices
  // come anyway: the first signal stops the jobs.
  StopRequests requests(options.station ? 2 : 1);
  signals.Stage(options.station ? 2 : 1,
                [&requests](int stage, int signal_number) { requests.Take(stage, signal_number); });

  Refusals refusals(options.json);
  const bool several = options.all || options.station;
  DiagnosticsPrinter diagnostics(download.trace);
  service::RunRequest request{
      .image = download.file,
      .radio_index = download.radio_index,
      .vendor_id = ParseStrictHexId(download.vid_text).value_or(kDefaultVendorId),
      .product_id = ParseStrictHexId(download.pid_text).value_or(kDefaultProductId),
      .force = download.force,
      .expect_sha256 = download.expect_sha256,
      .trace = download.trace,
      .log_path = options.log ? std::optional(options.log_path) : std::nullopt,
      .history = nullptr,
      .history_choice = options.history,
      .history_warn = [](const std::string& text) { Complain("history: " + text); },
      .origin = {.station = options.station_name,
                 .front_end = "brindleiap-cli",
                 .operator_name = options.operator_name,
                 .work_order = options.work_order},
      .make_inventory = {},
      .simulate = options.simulate,
      .scenario = options.scenario,
      .several = several,
      .one_after_another = options.station,
      .watch_arrivals = options.station || hardware.wait_seconds > 0,
      .device = hardware.device,
      .device_may_be_missing = hardware.wait_seconds > 0,
      .device_named = hardware.device_named,
      .serial = hardware.serial,
      .port = hardware.port,
      .diagnostics = diagnostics.sink()};
  service::Preparation prepared = service::PrepareRun(request);
  if (!options.json) {
    ConsoleStatusLog status_now;
    for (const auto& line : prepared.notes.status_lines) status_now.Append(line);
  }
  for (const auto& line : prepared.notes.details) std::fprintf(stderr, "%s\n", line.c_str());
  for (const auto& line : prepared.notes.warnings) Complain(line);
  if (prepared.refusal) {
    return refusals.Refuse(service::Wording(*prepared.refusal), prepared.refusal_said,
                           service::KindName(prepared.refusal->kind));
  }
  service::PreparedRun& run = *prepared.run;

  if (!options.simulate) {
    const std::string& source = run.arrivals();
    const bool events = run.arrival_events();
    if (hardware.wait_seconds > 0 && !several) {
      if (events) {
        std::fprintf(stderr, "brindleiap-cli: waiting up to %d s for the device (%s events)\n",
                     hardware.wait_seconds, source.c_str());
      } else {
        Complain(source + "; looking for the device on a timer");
      }
    } else if (request.watch_arrivals && !events) {
      Complain(source + "; looking for new devices on a timer");
    }
  }

  Reporters reporters = MakeReporters(options, run.image().facts(), several);
  if (download.trace) {
    run.SetTraces([traces = reporters.traces, several](const InventoryDevice& device) {
      return std::make_unique<DeviceTrace>(*traces, several ? LabelOf(device) : std::string());
    });
  }
  run.Start(*reporters.inner);
  requests.Attach(&run);

  const auto start = std::chrono::steady_clock::now();
  LineResult result = LineResult::Passed;
  if (options.station) {
    const auto rearm = std::chrono::milliseconds(std::lround(options.rearm_seconds * 1000));
    result = run.RunStation(line::StationSettings{.rearm = rearm, .count = options.count});
  } else if (options.all) {
    result = run.RunAll();
  } else {
    result = run.RunFirst(std::chrono::seconds(hardware.wait_seconds));
  }
  requests.Detach();

  const bool single_console = reporters.single != nullptr;
  ConsoleStatusLog console_status;
  StderrStatusLog stderr_status;
  StatusLog& status = single_console ? static_cast<StatusLog&>(console_status) : stderr_status;
  // The search by node, serial or port says which of them matched nothing, on every path.
  if (result == LineResult::NoneFound) run.ExplainNoneFound(status);
  if (single_console && result == LineResult::NoneFound) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    console_status.Append(kDeviceNotFoundLine);
    std::printf("Time Cost: %s\n", FormatElapsed(elapsed).c_str());
    std::fflush(stdout);
  }
  if (options.json && !reporters.json_lines->ok()) {
    // The exit code tells the downloads' result, as without --json.
    Complain("standard output failed: some JSON events were lost");
  }
  switch (result) {
    case LineResult::Passed:
      return kExitPass;
    case LineResult::Stopped:
      return platform::ExitCodeOfSignal(requests.stop_signal());
    case LineResult::NoneFound:
      std::fprintf(stderr, "brindleiap-cli: no device with VID:PID %s\n",
                   VidPidText(request.vendor_id, request.product_id).c_str());
      return kExitDeviceNotFound;
    case LineResult::Busy:
      // Who holds it has been said; the device is there, so it is not "not found".
      return kExitDeviceNotFound;
    case LineResult::Failed:
      if (!several && !options.json) {
        const std::string detail = diagnostics.last_detail();
        if (!detail.empty()) Complain("last device error: " + detail);
      }
      return kExitDownloadFailed;
  }
  return kExitDownloadFailed;
}

}  // namespace brindle::cli
