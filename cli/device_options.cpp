#include "cli/device_options.h"

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "cli/exit_codes.h"
#include "device/hid_device_finder.h"
#include "engine/system_clock.h"

namespace brindle::cli {

namespace {

// A new device's node may still be root's for a moment until udev applies the rule.
constexpr std::chrono::milliseconds kRescanPause{250};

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
    return [this](DiagnosticKind kind, std::string_view text) {
      std::lock_guard lock(mutex_);
      if (kind == DiagnosticKind::Notice || trace_) {
        std::fprintf(stderr, "brindleiap-cli: %.*s\n", static_cast<int>(text.size()), text.data());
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

}  // namespace

std::shared_ptr<DeviceConnection> WaitingFinder::Find(std::uint32_t vendor_id,
                                                      std::uint32_t product_id, StatusLog& log) {
  const auto deadline = clock_.Now() + wait_;
  for (;;) {
    const auto now = clock_.Now();
    if (now >= deadline) return inner_.Find(vendor_id, product_id, log);
    SilentLog quiet;
    if (auto connection = inner_.Find(vendor_id, product_id, quiet)) return connection;
    clock_.Sleep(std::min(kRescanPause,
                          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
  }
}

int RunOnHardware(const DownloadOptions& download, const HardwareOptions& hardware) {
  std::string node = hardware.device;
  std::error_code error;
  // A udev symlink such as /dev/brindle names the hidraw node it points to.
  if (!node.empty() && std::filesystem::exists(node, error)) {
    node = std::filesystem::canonical(node, error).string();
    if (error) node = hardware.device;
  }
  DiagnosticsPrinter diagnostics(download.trace);
  CHidDeviceFinder hidraw(
      HidDeviceFinderOptions{.only_node = node, .diagnostics = diagnostics.sink()});
  InterruptibleClock clock;
  WaitingFinder finder(hidraw, std::chrono::seconds(hardware.wait_seconds), clock);
  if (hardware.wait_seconds > 0) {
    std::fprintf(stderr, "brindleiap-cli: waiting up to %d s for the device\n",
                 hardware.wait_seconds);
  }
  ConfigBlock config_block;
  const int code = RunDownload(download, finder, config_block);
  const std::string detail = diagnostics.last_detail();
  if (code == kExitDownloadFailed && !detail.empty()) {
    std::fprintf(stderr, "brindleiap-cli: last device error: %s\n", detail.c_str());
  }
  return code;
}

}  // namespace brindle::cli
