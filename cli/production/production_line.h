// Downloads into many devices at once, each in its own thread and its own session: every
// device present (--all), the first one (a single download with --json or --log), or each
// one as it is plugged in (station).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/production/device_run.h"
#include "cli/production/production_events.h"
#include "cli/production/station_book.h"
#include "cli/production/traceability_log.h"
#include "engine/device_inventory.h"

namespace brindle::cli {

struct LineSetup {
  RunSettings settings;
  ImageFacts image;
  TraceabilityLog* log = nullptr;  // no log when null
  // Only devices this accepts are taken (--device, --serial, --port); all when empty.
  std::function<bool(const InventoryDevice&)> accept;
  // After a passed job: empty when the device holds exactly the image, else why not.
  // Only the simulator can tell.
  std::function<std::string(const DeviceRun&)> verify;
};

struct StationSettings {
  std::chrono::milliseconds rearm{3000};
  int count = 0;  // at most this many jobs; 0: no limit
  // How long to wait for arrivals between two listings; removals are noticed by listing.
  std::chrono::milliseconds poll{100};
};

class ProductionLine {
 public:
  ProductionLine(DeviceInventory& inventory, ProductionReporter& reporter, LineSetup setup)
      : inventory_(inventory), reporter_(reporter), setup_(std::move(setup)) {}
  ~ProductionLine();
  ProductionLine(const ProductionLine&) = delete;
  ProductionLine& operator=(const ProductionLine&) = delete;

  // Every device present now, in parallel; answers the exit code.
  int RunAll();
  // The first device present, waiting up to `wait` for one to arrive.
  int RunFirst(std::chrono::milliseconds wait);
  // Each device as it appears, until Count jobs have ended or StopTaking.
  int RunStation(const StationSettings& settings);

  // Signal steps, from any thread: no new device is taken; the running jobs stop as the
  // operator's stop does, and the exit code tells `signal_number`.
  void StopTaking();
  void StopRunning(int signal_number);

 private:
  struct Job {
    std::unique_ptr<DeviceRun> run;
    DeviceOutcome outcome;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  std::vector<InventoryDevice> Present();
  void Start(const InventoryDevice& device);
  void Complete(Job& job);
  // Joins the ended jobs (all when `all`) and answers their outcomes, in start order.
  std::vector<DeviceOutcome> Reap(bool all);
  int ExitCode(const std::vector<DeviceOutcome>& outcomes, bool any_found) const;
  void TallyLocked();

  DeviceInventory& inventory_;
  ProductionReporter& reporter_;
  const LineSetup setup_;

  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> jobs_;  // running, or ended and not yet reaped
  int passed_ = 0;
  int failed_ = 0;
  std::atomic<bool> stop_taking_{false};
  std::atomic<int> stop_signal_{0};
  std::atomic<bool> log_failed_{false};
};

}  // namespace brindle::cli
