// One run put together for any front end: the image loaded and inspected, the log and the
// history opened, the devices chosen, the line set up. A front end collects the choices into a
// RunRequest, and gets either a prepared run or the refusal to show.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/job_sinks.h"
#include "line/line_events.h"
#include "line/loaded_image.h"
#include "line/production_line.h"
#include "line/queued_reporter.h"
#include "records/download_records.h"
#include "records/history_location.h"
#include "records/history_recorder.h"
#include "service/image_checks.h"
#include "service/refusal.h"
#include "service/run_inventory.h"

namespace brindle::service {

struct RunRequest {
  std::filesystem::path image{};
  int radio_index = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool force = false;           // sends an image the checks refuse
  std::string expect_sha256{};  // refuses an image whose SHA-256 does not start so; empty: none
  bool trace = false;           // hex-dumps every report into each device's trace
  std::optional<std::string> log_path{};  // the traceability log; nothing: none

  // The history: the caller's own (a window keeps one open across runs), or else where the
  // choice and BRINDLEIAP_HISTORY say.
  records::RecordKeeper* history = nullptr;
  std::optional<records::HistoryChoice> history_choice{};
  std::function<void(const std::string&)> history_warn{};
  records::RecordOrigin origin{};

  // The devices: made by `make_inventory` when set (a window's), else simulated from
  // `scenario` when `simulate`, else the machine's hidraw interfaces.
  InventoryFactory make_inventory{};
  bool simulate = false;
  std::string scenario{};
  bool several = false;            // more than one device (--all, a station)
  bool one_after_another = false;  // simulated devices plugged in one after another
  bool watch_arrivals = false;     // the machine's devices: hear them arrive
  // Only this node (a link is followed), serial number and USB port; any when empty.
  std::string device{};
  bool device_may_be_missing = false;  // the node may appear later (waiting for it)
  bool device_named = false;           // a node was named, even an empty one
  std::string serial{};
  std::string port{};
  DiagnosticSink diagnostics{};
};

struct Preparation;

class PreparedRun {
 public:
  PreparedRun(const PreparedRun&) = delete;
  PreparedRun& operator=(const PreparedRun&) = delete;
  ~PreparedRun();

  const line::LoadedImage& image() const { return image_; }
  // How arrivals are heard ("udev", "kernel", or why on a timer); empty when simulated.
  const std::string& arrivals() const { return inventory_.arrivals; }
  // Whether arrivals() names a source of events.
  bool arrival_events() const { return inventory_.arrival_events; }
  bool simulated() const { return simulated_; }

  // Each device's debug trace; none unless set before Start.
  void SetTraces(std::function<std::unique_ptr<DebugTrace>(const InventoryDevice&)> make_trace);

  // Sets up the line that runs it, reporting to `reporter` through a queue that keeps a slow
  // reader from holding up the jobs; once, before any of the runs below. `reporter` outlives
  // this.
  void Start(line::ProductionReporter& reporter);

  // As the line's own (RunAll, RunFirst, RunStation), with every event handed on before they
  // answer.
  line::LineResult RunAll();
  line::LineResult RunFirst(std::chrono::milliseconds wait);
  line::LineResult RunStation(const line::StationSettings& settings);
  // From any thread, once started: no new device is taken; and the running jobs stop too.
  void StopTaking();
  void StopRunning();

  // When a search by node, serial or port found nothing: says on `status` which of them
  // matched nothing, or that the node waited for never appeared. Does nothing for a plain search or
  // simulated devices.
  void ExplainNoneFound(StatusLog& status);

 private:
  friend Preparation PrepareRun(const RunRequest& request);
  PreparedRun(line::LoadedImage image, const RunRequest& request);

  line::LoadedImage image_;
  std::uint16_t vendor_id_;
  std::uint16_t product_id_;
  std::string device_;
  std::string serial_;
  std::string port_;
  DiagnosticSink diagnostics_;
  bool simulated_ = false;
  std::unique_ptr<records::HistoryRecorder> own_history_;
  std::unique_ptr<records::DownloadRecords> records_;
  RunInventory inventory_;
  line::LineSetup setup_;
  std::unique_ptr<line::QueuedReporter> queued_;
  std::unique_ptr<line::ProductionLine> line_;  // last: its jobs use the members above
};

// A prepared run, or why not, with what the checks had to say either way.
struct Preparation {
  std::unique_ptr<PreparedRun> run;
  std::optional<Refusal> refusal;
  bool refusal_said = false;  // the notes already said it
  CheckNotes notes;
};

// The image at `path` as a run would send it (its size and SHA-256, its type named), read now;
// nothing, with `error` set, when it cannot be read.
std::optional<line::ImageFacts> LookAtImage(const std::filesystem::path& path, int radio_index,
                                            std::string* error);

// Puts the run together; nothing is touched on a device. Starts threads (the history's
// writer, the arrival monitor): a caller that takes signals blocks them first.
Preparation PrepareRun(const RunRequest& request);

}  // namespace brindle::service
