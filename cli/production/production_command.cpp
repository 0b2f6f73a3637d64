/*
 * Turns the command line into one production run and answers its exit code. RunProduction checks
 * the input, opens the log and hashes the image before it builds an inventory, so bad input ends
 * the run before a device is looked for. It then picks simulated or hidraw devices, picks the
 * reporter, and hands both to a ProductionLine, which does the work. The line and the reporters
 * refer to objects owned by locals of RunProduction, so the order of those declarations is also
 * the order of lifetimes.
 */
#include "cli/production/production_command.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "cli/exit_codes.h"
#include "cli/input_checks.h"
#include "cli/production/console_reporter.h"
#include "cli/production/hidraw_inventory.h"
#include "cli/production/json_events.h"
#include "cli/production/production_line.h"
#include "cli/production/sha256.h"
#include "cli/production/simulated_line.h"
#include "cli/production/staged_signals.h"
#include "cli/production/traceability_log.h"
#include "simulator/virtual_device.h"

namespace brindle::cli {

const char* const kJsonEventsHelp =
    "With --json, standard output carries JSON Lines only, one object per line with an "
    "\"event\" key: found {device, serial, port, vid_pid}; status {device, line}; progress "
    "{device, bytes, total}; result {device, serial, port, ok, bytes, seconds, image, sha256, "
    "type, last_error}; summary {passed, failed}. `list --json` gives one device {device, "
    "vid_pid, serial, port, interface, syspath, name, access} per interface.";

namespace {

void Complain(const std::string& text) {
  std::fprintf(stderr, "brindleiap-cli: %s\n", text.c_str());
}

// Any index other than the two named ones counts as "kvm". The word ends up in ImageFacts::type.
const char* TypeName(int radio_index) {
  if (radio_index == kRadioBootLoader) return "bootloader";
  if (radio_index == kRadioSoftwareConfig) return "config";
  return "kvm";
}

std::uint64_t FileDigest(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(std::size_t{64} * 1024);
  Fnv1a64 digest;
  // The last, short read sets the stream's fail state, so gcount is what keeps its bytes: a file
  // of 100000 bytes comes as 65536, then 34464, and the next read of 0 ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    digest.Add(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                         static_cast<std::size_t>(in.gcount())));
  }
  return digest.value();
}

// A udev symlink such as /dev/brindle names the hidraw node it points to.
std::string CanonicalNode(const std::string& node) {
  std::error_code error;
  // An empty node means no filter, and one that does not exist is compared as it was typed. The
  // error_code overloads keep a failed lookup from throwing.
  if (node.empty() || !std::filesystem::exists(node, error)) return node;
  const auto canonical = std::filesystem::canonical(node, error);
  return error ? node : canonical.string();
}

}  // namespace

int RunProduction(const DownloadOptions& download, const HardwareOptions& hardware,
                  const ProductionOptions& options) {
  // The same refusals as a plain download, before any device is touched.
  const auto ids = CheckDownloadInput(download, nullptr);
  if (!ids) return kExitBadInput;
  std::unique_ptr<TraceabilityLog> log;
  if (!options.log_path.empty()) {
    std::string error;
    log = TraceabilityLog::Open(options.log_path, &error);
    if (!log) {
      Complain("--log " + error);
      return kExitBadInput;
    }
  }
  ImageFacts image{.path = std::filesystem::absolute(download.file),
                   .size = std::filesystem::file_size(download.file),
                   .sha256 = {},
                   .type = TypeName(download.radio_index)};
  // Hashed once, before any job, so the JSON events and the log records all carry the same digest.
  if (auto digest = Sha256OfFile(download.file)) {
    image.sha256 = *digest;
  } else {
    Complain(download.file.string() + ": cannot be read to its end");
    return kExitBadInput;
  }

  // The inventory: virtual devices, or the machine's hidraw interfaces.
  std::unique_ptr<SimulatedInventory> simulated;
  std::unique_ptr<HidrawInventory> hidraw;
  DeviceInventory* inventory = nullptr;
  LineSetup setup{.settings = {.vendor_id = ids->vendor_id,
                               .product_id = ids->product_id,
                               .radio_index = download.radio_index,
                               .file = download.file,
                               .trace = download.trace},
                  .image = image,
                  .log = log.get(),
                  .accept = {},
                  .verify = {}};
  if (!options.simulate.empty()) {
    std::string error;
    auto scenarios = ParseSimulatedLine(options.simulate, &error);
    if (!scenarios) {
      Complain(error);
      return kExitBadInput;
    }
    // In station mode they are plugged in one after another.
    simulated = std::make_unique<SimulatedInventory>(
        std::move(*scenarios), kDefaultVendorId, kDefaultProductId,
        options.station ? std::chrono::milliseconds(100) : std::chrono::milliseconds(0));
    inventory = simulated.get();
    const bool config = download.radio_index == kRadioSoftwareConfig;
    // A configuration run is checked against the block that was sent rather than the file, so the
    // file's digest is not needed.
    const std::uint64_t file_digest = config ? 0 : FileDigest(download.file);
    // The line calls this from the job's thread after a download that passed; an empty answer
    // means the device received what was sent. Capturing simulated by reference relies on it
    // outliving the line.
    setup.verify = [&simulated, config, file_digest, size = image.size](const DeviceRun& run) {
      if (!config) return simulated->CheckReceived(run.device(), size, file_digest);
      Fnv1a64 block_digest;
      block_digest.Add(run.config_block().Bytes());
      return simulated->CheckReceived(run.device(), kConfigBlockSize, block_digest.value());
    };
  } else {
    const bool waits = options.station || hardware.wait_seconds > 0;
    hidraw = std::make_unique<HidrawInventory>(
        [trace = download.trace](DiagnosticKind kind, std::string_view text) {
          // Detail messages appear only with tracing on; other kinds are printed regardless.
          if (kind != DiagnosticKind::Detail || trace)
            std::fprintf(stderr, "brindleiap-cli: %.*s\n", static_cast<int>(text.size()),
                         text.data());
        },
        waits);
    // A note other than these two is shown as the reason why arrivals are looked for on a timer.
    // Without waiting, the note does not matter.
    if (waits && hidraw->monitor_note() != "udev" && hidraw->monitor_note() != "kernel") {
      Complain(hidraw->monitor_note() + "; looking for new devices on a timer");
    }
    inventory = hidraw.get();
    // An option left empty matches every device, and those given must all match: a serial with no
    // port accepts that serial on any port. The node is resolved once, here, and compared as plain
    // text afterwards.
    setup.accept = [node = CanonicalNode(hardware.device), hardware](const InventoryDevice& d) {
      return (node.empty() || d.node == node) &&
             (hardware.serial.empty() || d.serial == hardware.serial) &&
             (hardware.port.empty() || d.port == hardware.port);
    };
  }

  // Declared in order of dependence: the JSON reporter writes through json_lines, and the fan-out
  // holds plain pointers to the two reporters before it. Locals go in reverse order, so nothing is
  // destroyed while a later one still points to it.
  std::unique_ptr<JsonLines> json_lines;
  std::unique_ptr<JsonReporter> json_reporter;
  std::unique_ptr<ConsoleReporter> beside_json;
  std::unique_ptr<ProductionReporter> reporter;
  const bool terminal = isatty(STDERR_FILENO) == 1;
  if (options.json) {
    json_lines = std::make_unique<JsonLines>(stdout);
    json_reporter = std::make_unique<JsonReporter>(*json_lines, image);
    // Someone watching the terminal still sees the progress lines, the tally and the bell.
    beside_json = std::make_unique<ConsoleReporter>(
        ConsoleReporter::Options{.terminal = terminal, .station = options.station, .lines = false});
    reporter = std::make_unique<FanOutReporter>(
        std::vector<ProductionReporter*>{json_reporter.get(), beside_json.get()});
  } else if (options.all || options.station) {
    reporter = std::make_unique<ConsoleReporter>(
        ConsoleReporter::Options{.terminal = terminal, .station = options.station});
  } else {
    // One device without JSON gets the plain download's output, even when a log is written.
    reporter = std::make_unique<SingleConsoleReporter>(terminal);
  }

  ProductionLine line(*inventory, *reporter, std::move(setup));
  // Station: stop taking devices, then stop the jobs, then exit. Otherwise no new devices
  // come anyway: the first signal stops the jobs.
  const int stages = options.station ? 2 : 1;
  // Declared after the line, so it is destroyed before the line its callback refers to.
  StagedSignals signals(stages, [&line, stages](int stage, int signal_number) {
    // With two stages, stage 1 only stops new devices and stage 2 goes to StopRunning. With a
    // single stage, stage 1 is not below it and goes to StopRunning at once.
    if (stage < stages) {
      std::fprintf(stderr,
                   "brindleiap-cli: taking no new devices; the running jobs finish (a second "
                   "signal stops them)\n");
      line.StopTaking();
    } else {
      line.StopRunning(signal_number);
    }
  });
  int code = kExitPass;
  if (options.station) {
    // Rounded to the nearest millisecond rather than cut: 2.5 gives 2500, and 0.0126 gives 13
    // where a cast would give 12.
    const auto rearm = std::chrono::milliseconds(std::lround(options.rearm_seconds * 1000));
    code = line.RunStation(StationSettings{.rearm = rearm, .count = options.count});
  } else if (options.all) {
    code = line.RunAll();
  } else {
    code = line.RunFirst(std::chrono::seconds(hardware.wait_seconds));
  }
  // Lost events turn only a pass into a failure; a run that ended with another code keeps it, as
  // that code says more.
  if (json_lines && !json_lines->ok() && code == kExitPass) {
    Complain("the JSON events could not all be written");
    code = kExitDownloadFailed;
  }
  return code;
}

}  // namespace brindle::cli
