// One device's download on the production line: its own session, its own Status lines, and
// what the summary, the JSON events and the traceability log need from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console.h"
#include "cli/production/production_events.h"
#include "engine/config_block.h"
#include "engine/download_session.h"

namespace brindle::cli {

struct RunSettings {
  std::uint32_t vendor_id = 0;
  std::uint32_t product_id = 0;
  int radio_index = 0;
  std::filesystem::path file;
  bool trace = false;
};

// Whether a Status line tells of an error: the job's ERROR and FAIL lines, and its
// lower-case failures ("Get status fail", "Chip Revision wrong!!"), but not the closing
// "Burn fail", which every failure ends with and which would hide the cause.
bool IsErrorLine(std::string_view line);

// The revision from a "Chip Revision : %x" line.
std::optional<unsigned> ChipRevisionOf(std::string_view line);

// Cuts Status text into lines: CR LF and LF end a line, a line without its end waits for the
// next text, empty lines are dropped.
class LineSplitter {
 public:
  std::vector<std::string> Add(std::string_view text);

 private:
  std::string pending_;
};

class DeviceRun {
 public:
  DeviceRun(InventoryDevice device, std::unique_ptr<DeviceFinder> finder,
            ProductionReporter& reporter, const RunSettings& settings);
  DeviceRun(const DeviceRun&) = delete;
  DeviceRun& operator=(const DeviceRun&) = delete;

  // Finds the device, runs the job and lets go of it; blocks until then.
  DeviceOutcome Run();

  // Stops the job as the operator's stop does; one that has not started yet does not start.
  // From any thread.
  void Stop();
  bool stopped() const;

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
    void SetRange(std::int64_t upper) override;
    void SetPosition(std::int64_t position) override;

   private:
    DeviceRun& owner_;
  };

  const InventoryDevice device_;
  std::unique_ptr<DeviceFinder> finder_;
  ProductionReporter& reporter_;
  const RunSettings settings_;
  Log log_{*this};
  Progress progress_{*this};
  StderrTrace trace_;
  ConfigBlock config_block_;

  mutable std::mutex mutex_;
  LineSplitter splitter_;
  std::string last_error_;
  std::optional<unsigned> chip_revision_;
  std::int64_t total_ = 0;
  std::int64_t position_ = 0;
  std::chrono::steady_clock::time_point last_progress_{};
  bool stop_ = false;

  DownloadSession session_;  // last: its threads call into the members above
};

}  // namespace brindle::cli
