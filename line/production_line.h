// Downloads into many devices at once, each in its own thread and its own session: every
// device present (--all), the first one (a single download), or each one as it is plugged in
// (station). It answers a result; what that means to a shell or a window is the front end's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device_inventory.h"
#include "line/device_run.h"
#include "line/line_events.h"
#include "line/station_book.h"

namespace brindle::line {

struct LineSetup {
  RunSettings settings;
  ImageFacts image;
  DownloadRecorder* recorder = nullptr;  // no records when null
  // Only devices this accepts are taken (--device, --serial, --port); all when empty.
  std::function<bool(const InventoryDevice&)> accept;
  // After a passed job: empty when the device holds exactly the image, else why not.
  // Only the simulator can tell.
  std::function<std::string(const DeviceRun&)> verify;
  // Each device's debug trace; none when empty.
  std::function<std::unique_ptr<DebugTrace>(const InventoryDevice&)> make_trace;
  // Whether the image's file is no longer the one loaded; asked before each job, and said
  // once: the line goes on sending what it loaded.
  std::function<bool()> image_changed_on_disk;
  // Called when the line has chosen a device and is about to start its job: a stop that comes
  // now must still keep the job from starting. For tests; none when empty.
  std::function<void(const InventoryDevice&)> about_to_start{};
};

class ProductionLine {
 public:
  ProductionLine(DeviceInventory& inventory, ProductionReporter& reporter, LineSetup setup)
      : inventory_(inventory), reporter_(reporter), setup_(std::move(setup)) {}
  ~ProductionLine();
  ProductionLine(const ProductionLine&) = delete;
  ProductionLine& operator=(const ProductionLine&) = delete;

  // Every device present now, in parallel.
  LineResult RunAll();
  // The first device present, waiting up to `wait` for one to arrive.
  LineResult RunFirst(std::chrono::milliseconds wait);
  // Each device as it appears, until Count jobs have ended or StopTaking.
  LineResult RunStation(const StationSettings& settings);

  // From any thread: no new device is taken; the running jobs finish.
  void StopTaking();
  // From any thread: no new device is taken, and the running jobs stop as the operator's stop
  // does. The result is then Stopped, also when no job had started yet.
  void StopRunning();

 private:
  struct Job {
    std::unique_ptr<DeviceRun> run;
    std::optional<DeviceOutcome> outcome;  // nothing when the device was busy
    bool present_at_end = true;            // station: the device was there after the job
    std::atomic<bool> done{false};
    std::thread thread;
  };

  // A joined job: its device, and its outcome unless the device was busy.
  struct Ended {
    InventoryDevice device;
    std::optional<DeviceOutcome> outcome;
    bool present_at_end = true;
  };

  std::vector<InventoryDevice> Present();
  bool StillPresent(const InventoryDevice& device);
  // Starts the device's job; false, with nothing started, once a stop has come.
  bool Start(const InventoryDevice& device);
  void Complete(Job& job);
  void Keep(const DeviceOutcome& outcome);
  // Once every job ended: records the recorder could keep nowhere count as lost.
  void FinishRecords();
  // Joins the ended jobs (all when `all`), in start order. Jobs stay where StopRunning finds
  // them until they are joined.
  std::vector<Ended> Reap(bool all);
  // Every outcome of all the jobs, once they have ended.
  std::vector<DeviceOutcome> ReapAll();
  bool Running();
  LineResult ResultOf(const std::vector<DeviceOutcome>& outcomes, bool any_found) const;
  void CountLocked();

  DeviceInventory& inventory_;
  ProductionReporter& reporter_;
  const LineSetup setup_;

  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> jobs_;  // running, or ended and not yet reaped
  Tally tally_;
  std::atomic<bool> stop_taking_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int> records_lost_{0};
  std::atomic<int> busy_jobs_{0};    // jobs that found their device held by another program
  bool told_image_changed_ = false;  // the thread that starts jobs only
  // Set before the first job starts: each job then looks whether its device is still there.
  bool station_ = false;
};

}  // namespace brindle::line
