// One device's download on the production line: its own session, its own Status lines, and
// the outcome the summary, the events and the records are built from.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config_block.h"
#include "engine/download_session.h"
#include "engine/image_source.h"
#include "engine/line_splitter.h"
#include "line/line_events.h"

namespace brindle::line {

struct RunSettings {
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
  int radio_index = 0;
  ImageSource image;
  bool trace_reports = false;  // hex-dump every report into the run's trace
};

class DeviceRun {
 public:
  // `trace` receives the debug trace (and the reports, with trace_reports); none when null.
  DeviceRun(InventoryDevice device, std::unique_ptr<DeviceFinder> finder,
            ProductionReporter& reporter, const RunSettings& settings,
            std::unique_ptr<DebugTrace> trace);
  DeviceRun(const DeviceRun&) = delete;
  DeviceRun& operator=(const DeviceRun&) = delete;

  // Finds the device, runs the job and lets go of it; blocks until then. Nothing when the
  // device is held by another program: it was not touched.
  std::optional<DeviceOutcome> Run();

  // Stops the job as the operator's stop does; one that has not started yet does not start.
  // From any thread.
  void Stop();

  const InventoryDevice& device() const { return device_; }
  // The block a configuration download sent; valid after Run.
  const ConfigBlock& config_block() const { return config_block_; }

 private:
  class Log final : public StatusLog {
   public:
    explicit Log(DeviceRun& owner) : owner_(owner) {}
    void Append(std::string_view text) override;

   private:
    DeviceRun& owner_;
  };
  class Progress final : public ProgressSink {
   public:
    explicit Progress(DeviceRun& owner) : owner_(owner) {}
    void SetRange(std::int64_t) override {}
    void SetPosition(std::int64_t) override {}
    void Acknowledged(std::uint64_t bytes, std::uint64_t total) override;

   private:
    DeviceRun& owner_;
    std::chrono::steady_clock::time_point last_told_{};
  };
  class NoTrace final : public DebugTrace {
   public:
    void Trace(std::string_view) override {}
  };

  bool stop_requested() const;

  const InventoryDevice device_;
  std::unique_ptr<DeviceFinder> finder_;
  ProductionReporter& reporter_;
  const RunSettings settings_;
  std::unique_ptr<DebugTrace> trace_;
  Log log_{*this};
  Progress progress_{*this};
  ConfigBlock config_block_;

  mutable std::mutex mutex_;
  LineSplitter splitter_;  // the job's thread, the removal watch and Stop all write lines
  bool stop_ = false;
  bool in_job_ = false;  // from just before the session's job starts until it has ended

  DownloadSession session_;  // last: its threads call into the members above
};

}  // namespace brindle::line
