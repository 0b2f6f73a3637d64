/*
 * Runs one download on a hidraw device, waiting for the device to appear if asked to.
 * RunOnHardware resolves the node name, opens the arrival monitor before any search and hands
 * RunDownload a WaitingFinder around the real finder. That finder searches quietly after each
 * arrival and logs only its closing search. Device details are kept aside meanwhile, and the last
 * one is printed if the download fails.
 */
#include "cli/device_options.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "cli/exit_codes.h"
#include "device/hid_device_finder.h"
#include "engine/system_clock.h"

namespace brindle::cli {

namespace {

// Takes the lines of the searches made during the wait, which would otherwise repeat at each
// arrival.
class SilentLog final : public StatusLog {
 public:
  void Append(std::string_view) override {}
};

// Notices always reach the user; the per-call details only with --trace, otherwise the last
// one is kept to explain a failed download.
class DiagnosticsPrinter {
 public:
  explicit DiagnosticsPrinter(bool trace) : trace_(trace) {}

  DiagnosticSink sink() {
    // The sink holds `this`, so the printer must outlive whoever keeps the sink.
    return [this](DiagnosticKind kind, std::string_view text) {
      std::lock_guard lock(mutex_);
      if (kind != DiagnosticKind::Detail || trace_) {
        std::fprintf(stderr, "brindleiap-cli: %.*s\n", static_cast<int>(text.size()), text.data());
      } else {
        // With --trace this stays empty, so the failure message does not repeat a detail already
        // printed.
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

}  // namespace

std::shared_ptr<DeviceConnection> WaitingFinder::Find(std::uint32_t vendor_id,
                                                      std::uint32_t product_id, StatusLog& log) {
  // Taken before the first search, so the time spent searching counts towards the wait.
  const auto deadline = clock_.Now() + wait_;
  if (wait_.count() > 0 && arrivals_) {
    SilentLog quiet;
    // The monitor was opened before this first search: an arrival in between is queued.
    if (auto connection = inner_.Find(vendor_id, product_id, quiet)) return connection;
    for (auto now = clock_.Now(); now < deadline; now = clock_.Now()) {
      // Rounded up: 0.4 ms left becomes a wait of 1 ms, not of 0, which could spin until the
      // deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (!arrivals_->WaitForArrival(left)) break;
      // Another device, or ours gone again at once: then the wait goes on.
      if (auto connection = inner_.Find(vendor_id, product_id, quiet)) return connection;
    }
  }
  // Reached without a wait, without a monitor, or when the wait is over: one more search, this
  // time with its lines in the caller's log.
  return inner_.Find(vendor_id, product_id, log);
}

int RunOnHardware(const DownloadOptions& download, const HardwareOptions& hardware) {
  std::string node = hardware.device;
  std::error_code error;
  // A udev symlink such as /dev/brindle names the hidraw node it points to.
  if (!node.empty() && std::filesystem::exists(node, error)) {
    // If the link cannot be resolved, the name goes on as the user gave it.
    node = std::filesystem::canonical(node, error).string();
    if (error) node = hardware.device;
  }
  // Declared before the finder that gets its sink, and so destroyed after it.
  DiagnosticsPrinter diagnostics(download.trace);
  CHidDeviceFinder hidraw(HidDeviceFinderOptions{.only_node = node,
                                                 .diagnostics = diagnostics.sink(),
                                                 .serial = hardware.serial,
                                                 .port = hardware.port});
  InterruptibleClock clock;
  std::unique_ptr<HidrawArrivalMonitor> monitor;
  if (hardware.wait_seconds > 0) {
    std::string why;
    monitor = HidrawArrivalMonitor::Open(HidrawArrivalMonitor::Source::Automatic, &why);
    if (monitor) {
      std::fprintf(stderr, "brindleiap-cli: waiting up to %d s for the device (%s events)\n",
                   hardware.wait_seconds, monitor->source_name().c_str());
    } else {
      std::fprintf(stderr, "brindleiap-cli: %s; not waiting for the device\n", why.c_str());
    }
  }
  // Keeps references to the finder and the clock and a bare pointer to the monitor, null when
  // there is none; these locals outlive it.
  WaitingFinder finder(hidraw, std::chrono::seconds(hardware.wait_seconds), clock, monitor.get());
  ConfigBlock config_block;
  const int code = RunDownload(download, finder, config_block);
  const std::string detail = diagnostics.last_detail();
  if (code == kExitDownloadFailed && !detail.empty()) {
    std::fprintf(stderr, "brindleiap-cli: last device error: %s\n", detail.c_str());
  }
  return code;
}

}  // namespace brindle::cli
