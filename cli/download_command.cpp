#include "cli/download_command.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/exit_codes.h"
#include "cli/input_checks.h"
#include "cli/production/console_reporter.h"
#include "cli/production/json_events.h"
#include "cli/production/staged_signals.h"
#include "cli/stop_signals.h"
#include "device/hid_device_finder.h"
#include "device/hidraw_inventory.h"
#include "engine/image_choices.h"
#include "engine/operator_lines.h"
#include "history/history_recorder.h"
#include "line/loaded_image.h"
#include "line/production_line.h"
#include "line/queued_reporter.h"
#include "simulator/simulated_line.h"

namespace brindle::cli {

const char* const kJsonEventsHelp =
    "With --json, standard output carries JSON Lines only, one object per line with an "
    "\"event\" key: found {device, serial, port, vid_pid}; status {device, line}; progress "
    "{device, bytes, total}; result {device, serial, port, ok, result, kind, block, bytes, "
    "seconds, image, sha256, type, last_error}; summary {passed, failed, stopped}; error "
    "{exit_code, message} when the input is refused. `list --json` gives one device {device, "
    "vid_pid, serial, port, interface, syspath, name, output, access} per interface.";

namespace {

using line::LineResult;
using line::LoadedImage;

// A udev symlink such as /dev/brindle names the hidraw node it points to.
std::string CanonicalNode(const std::string& node) {
  std::error_code error;
  if (node.empty() || !std::filesystem::exists(node, error)) return node;
  const auto canonical = std::filesystem::canonical(node, error);
  return error ? node : canonical.string();
}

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

// Refusals before any device is touched: said on standard error, and with --json also as an
// event, since a script reading standard output would otherwise see nothing at all.
class Refusals {
 public:
  explicit Refusals(bool json) : json_(json) {}
  int Refuse(const std::string& message, bool said = false) {
    if (!said) Complain(message);
    if (json_) {
      JsonLines lines(stdout);
      lines.Write(ErrorEvent(message));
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
  line::LineSplitter lines_;
};

// The devices of the run: virtual ones, or the machine's hidraw interfaces.
struct Inventory {
  std::unique_ptr<SimulatedInventory> simulated;
  std::unique_ptr<HidrawInventory> hidraw;
  DeviceInventory* get() const {
    return simulated ? static_cast<DeviceInventory*>(simulated.get()) : hidraw.get();
  }
};

// The console and JSON renderings of the line's events, behind the queue that keeps a slow
// reader from holding up the jobs.
struct Reporters {
  std::unique_ptr<JsonLines> json_lines;
  std::unique_ptr<JsonReporter> json;
  std::unique_ptr<ConsoleReporter> console;
  std::unique_ptr<SingleConsoleReporter> single;
  std::unique_ptr<FanOutReporter> fan_out;
  std::unique_ptr<line::QueuedReporter> queued;
  TraceWriter* traces = nullptr;
};

Reporters MakeReporters(const ProductionOptions& options, const ImageFacts& image, bool several) {
  Reporters reporters;
  const bool terminal = isatty(STDERR_FILENO) == 1;
  ProductionReporter* inner = nullptr;
  if (options.json) {
    reporters.json_lines = std::make_unique<JsonLines>(stdout);
    reporters.json = std::make_unique<JsonReporter>(*reporters.json_lines, image);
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
  reporters.queued = std::make_unique<line::QueuedReporter>(*inner);
  return reporters;
}

}  // namespace

int RunDownloadCommand(const DownloadOptions& download, const HardwareOptions& hardware,
                       const ProductionOptions& options) {
  Refusals refusals(options.json);
  if (hardware.device_named) {
    // Waiting, the node may not exist yet; anything else that is no hidraw node is a typo.
    const std::string problem = CheckDeviceNode(hardware.device, hardware.wait_seconds > 0);
    if (!problem.empty()) return refusals.Refuse(problem);
  }
  const bool several = options.all || options.station;
  const ImageChoice* choice = ImageChoiceOfIndex(download.radio_index);

  // The image is read once: every device receives these bytes, and every check and record
  // describes them.
  std::string error;
  auto image = LoadedImage::Load(download.file, std::string(choice->cli_name), &error);
  if (!image) return refusals.Refuse(download.file.string() + ": " + error);
  ConsoleStatusLog status_now;
  std::string refusal;
  const auto ids =
      CheckDownloadInput(download, *image->bytes(), options.json ? nullptr : &status_now, &refusal);
  if (!ids) return refusals.Refuse(refusal, true);
  if (!download.expect_sha256.empty() &&
      !line::DigestMatches(image->facts().sha256, download.expect_sha256)) {
    return refusals.Refuse(download.file.string() + ": its SHA-256 is " + image->facts().sha256 +
                           ", not " + download.expect_sha256 + " as --expect-sha256 requires");
  }
  std::unique_ptr<line::TraceabilityLog> log;
  if (options.log) {
    log = line::TraceabilityLog::Open(options.log_path, {download.file}, &error);
    if (!log) return refusals.Refuse("--log " + error);
  }
  std::optional<std::vector<Scenario>> scenarios;
  if (options.simulate) {
    scenarios = ParseSimulatedLine(options.scenario, several, &error);
    if (!scenarios) return refusals.Refuse(error);
  }
  history::HistoryChoice history_choice = options.history;
  history_choice.simulated = options.simulate;
  const auto history_target =
      history::ResolveHistory(history_choice, std::getenv("BRINDLEIAP_HISTORY"), &error);
  if (!history_target) return refusals.Refuse(error);

  line::LineSetup setup{.settings = {.vendor_id = ids->vendor_id,
                                     .product_id = ids->product_id,
                                     .radio_index = download.radio_index,
                                     .image = image->source(),
                                     .trace_reports = download.trace},
                        .image = image->facts(),
                        .log = log.get(),
                        .accept = {},
                        .verify = {},
                        .make_trace = {},
                        .image_changed_on_disk = [&image] { return image->ChangedOnDisk(); }};
  // Outlives the line, whose jobs hand it their records; made once the signals are blocked.
  std::unique_ptr<history::HistoryRecorder> recorder;
  // Before any thread starts: the signals stay blocked in all of them.
  std::unique_ptr<line::ProductionLine> production_line;
  // What the signal watcher reaches: the line once it exists.
  std::atomic<line::ProductionLine*> running_line{nullptr};
  std::atomic<int> stop_signal{0};
  // Station: stop taking devices, then stop the jobs, then exit. Otherwise no new devices
  // come anyway: the first signal stops the jobs.
  const int stages = options.station ? 2 : 1;
  StagedSignals signals(stages, [&](int stage, int signal_number) {
    line::ProductionLine* target = running_line.load();
    // Nothing has been touched yet: there is nothing to stop.
    if (target == nullptr) ExitAtOnce(signal_number, LastLine::Clear);
    if (stage < stages) {
      std::fprintf(stderr,
                   "brindleiap-cli: taking no new devices; the running jobs finish (a second "
                   "signal stops them)\n");
      target->StopTaking();
    } else {
      stop_signal = signal_number;
      target->StopRunning();
    }
  });

  if (history_target->enabled) {
    recorder = std::make_unique<history::HistoryRecorder>(history::RecorderSettings{
        .target = *history_target,
        .origin = {.station = options.station_name.empty() ? history::LocalHostName()
                                                           : options.station_name,
                   .front_end = "brindleiap-cli"},
        .warn = [](const std::string& text) { Complain("history: " + text); },
        .close_budget = std::chrono::milliseconds(100)});
    setup.recorder = recorder.get();
  }

  Inventory inventory;
  DiagnosticsPrinter diagnostics(download.trace);
  if (scenarios) {
    // In station mode they are plugged in one after another.
    inventory.simulated = std::make_unique<SimulatedInventory>(
        std::move(*scenarios), kDefaultVendorId, kDefaultProductId,
        options.station ? kSimulatedStationApart : std::chrono::milliseconds(0));
    setup.verify = [check = DeliveryCheck(*inventory.simulated, *image->bytes(),
                                          choice->configuration)](const line::DeviceRun& run) {
      return check(run.device(), run.config_block().Bytes());
    };
  } else {
    const bool waits = options.station || hardware.wait_seconds > 0;
    inventory.hidraw = std::make_unique<HidrawInventory>(diagnostics.sink(), waits);
    const std::string& source = inventory.hidraw->monitor_note();
    const bool events = source == "udev" || source == "kernel";
    if (hardware.wait_seconds > 0 && !several) {
      if (events) {
        std::fprintf(stderr, "brindleiap-cli: waiting up to %d s for the device (%s events)\n",
                     hardware.wait_seconds, source.c_str());
      } else {
        Complain(source + "; looking for the device on a timer");
      }
    } else if (waits && !events) {
      Complain(source + "; looking for new devices on a timer");
    }
    setup.accept = [node = CanonicalNode(hardware.device), hardware](const InventoryDevice& d) {
      return (node.empty() || d.node == node) &&
             (hardware.serial.empty() || d.serial == hardware.serial) &&
             (hardware.port.empty() || d.port == hardware.port);
    };
  }

  Reporters reporters = MakeReporters(options, image->facts(), several);
  if (download.trace) {
    setup.make_trace = [traces = reporters.traces, several](const InventoryDevice& device) {
      return std::make_unique<DeviceTrace>(*traces, several ? LabelOf(device) : std::string());
    };
  }
  production_line =
      std::make_unique<line::ProductionLine>(*inventory.get(), *reporters.queued, setup);
  running_line = production_line.get();

  const auto start = std::chrono::steady_clock::now();
  LineResult result = LineResult::Passed;
  if (options.station) {
    const auto rearm = std::chrono::milliseconds(std::lround(options.rearm_seconds * 1000));
    result =
        production_line->RunStation(line::StationSettings{.rearm = rearm, .count = options.count});
  } else if (options.all) {
    result = production_line->RunAll();
  } else {
    result = production_line->RunFirst(std::chrono::seconds(hardware.wait_seconds));
  }
  reporters.queued->Flush();
  running_line = nullptr;

  const bool single_console = reporters.single != nullptr;
  ConsoleStatusLog console_status;
  StderrStatusLog stderr_status;
  StatusLog& status = single_console ? static_cast<StatusLog&>(console_status) : stderr_status;
  const bool selective =
      !(hardware.device.empty() && hardware.serial.empty() && hardware.port.empty());
  if (result == LineResult::NoneFound && inventory.hidraw && selective) {
    // The search by node, serial or port says which of them matched nothing, on every path.
    CHidDeviceFinder explain(HidDeviceFinderOptions{.only_node = CanonicalNode(hardware.device),
                                                    .diagnostics = diagnostics.sink(),
                                                    .serial = hardware.serial,
                                                    .port = hardware.port});
    if (auto found = explain.Find(ids->vendor_id, ids->product_id, status)) found->Close();
  }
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
      return ExitCodeOfSignal(stop_signal.load());
    case LineResult::NoneFound:
      std::fprintf(stderr, "brindleiap-cli: no device with VID:PID %04X:%04X\n", ids->vendor_id,
                   ids->product_id);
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
