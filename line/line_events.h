// What a production line tells as it goes: a device found, its Status lines and progress, its
// result, the counts, the line's own notices, and the closing summary. The front ends render
// these; the line itself prints nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device_inventory.h"
#include "engine/download_outcome.h"

namespace brindle::line {

// The image every device receives, described once, as it was loaded.
struct ImageFacts {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::string sha256;  // lower-case hex
  std::string type;    // "kvm", "bootloader" or "config"
  // What a device receives: the file's own digest, or a configuration block's.
  std::string written_sha256{};
};

// One device's finished download.
struct DeviceOutcome {
  InventoryDevice device;
  DownloadOutcome download;
  double seconds = 0;
  // When the run took the device and when it let go of it, by the wall clock the records keep.
  std::chrono::system_clock::time_point started{};
  std::chrono::system_clock::time_point ended{};

  bool passed() const { return download.passed(); }
  bool stopped() const { return download.kind == OutcomeKind::Stopped; }
  // "pass", "fail" or "stopped".
  std::string_view ResultName() const;
  // Empty after a pass; otherwise the failing step's Status line or the kind's reason.
  std::string LastError() const { return download.Reason(); }
};

struct Tally {
  int passed = 0;
  int failed = 0;
  int stopped = 0;
  int running = 0;
  bool operator==(const Tally&) const = default;
};

// passed / (passed + failed): stopped jobs say nothing about the boards. Nothing before the
// first pass or fail.
std::optional<double> YieldOf(const Tally& tally);

// Ended jobs (passed, failed and stopped) per hour over `elapsed`; 0 before a whole second.
double JobsPerHour(const Tally& tally, std::chrono::duration<double> elapsed);

// How a line ended.
enum class LineResult {
  Passed,     // every device passed, and every record was kept
  Failed,     // a download failed, or a record was lost
  Stopped,    // the operator stopped the line (or a signal did)
  NoneFound,  // no matching device was there
  Busy,       // the matching devices were held by another program
};

// A station's run: how long a device with a result must be away before it is flashed again,
// and how many jobs it starts at most.
struct StationSettings {
  std::chrono::milliseconds rearm{3000};
  int count = 0;  // at most this many jobs; 0: no limit
};

// Seconds to the millisecond, as the events and the records carry them.
double RoundedSeconds(double seconds);

// What became of a finished download's record.
struct RecordAnswer {
  bool lost = false;    // a record that had to be kept was not: the run is not traceable
  std::string problem;  // why, when lost
  std::string notice;   // what the operator should know besides (a log opened afresh)
};

// Keeps each finished download somewhere lasting (the log, the history). Record is called on
// the job's thread as each download ends: a slow store may not hold up a job.
class DownloadRecorder {
 public:
  virtual ~DownloadRecorder() = default;
  virtual RecordAnswer Record(const DeviceOutcome& outcome, const ImageFacts& image) = 0;
  // Called once the last record of the run was made, before its summary: how many records
  // could be kept nowhere after all (a history that could not take them).
  virtual int Finish() { return 0; }
};

class ProductionReporter {
 public:
  virtual ~ProductionReporter() = default;
  // Every method may be called from any job's thread.
  virtual void Found(const InventoryDevice& device) = 0;
  // `text` as the job wrote it; `lines` its complete, non-empty lines without their line ends.
  virtual void Status(const InventoryDevice& device, std::string_view text,
                      const std::vector<std::string>& lines) = 0;
  // Bytes the device acknowledged, out of those it is sent.
  virtual void Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) = 0;
  virtual void Result(const DeviceOutcome& outcome) = 0;
  // The counts so far, after each change.
  virtual void Counts(const Tally& tally) = 0;
  // Something the person running the line must know that belongs to no one device's job: a
  // lost record, a rotated log, an image file changed on disk.
  virtual void Notice(std::string_view text) = 0;
  // A station's device that another program holds: it was found, and is passed over
  // untouched until it is plugged in again. Front ends that say so elsewhere ignore it.
  virtual void Busy(const InventoryDevice& /*device*/) {}
  // A station's device is no longer there. `mid_job` when it was last seen with its job
  // running: it went during the download rather than after it.
  virtual void Left(const InventoryDevice& /*device*/, bool /*mid_job*/) {}
  // Station: a board with a result came back before the re-arm time and is not flashed.
  virtual void Rearming(const InventoryDevice& /*device*/, std::chrono::milliseconds /*rearm*/) {}
  // The end: every result (--all: in the order the devices were listed; station: as they
  // ended).
  // At the line's end: every outcome, and how many records the log could not keep.
  virtual void Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) = 0;
};

}  // namespace brindle::line
