// What a station shows the operator: one row per device as it was plugged in, and when each
// row goes. A finished device's row stays until the device is unplugged, so that the operator
// sees which board to take away; a device unplugged during its job keeps its row (a failure)
// until another device takes its port or the operator clears it. Fed with the line's events
// on one thread; prints nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/line_events.h"

namespace brindle::line {

struct StationRow {
  // Rearming: flashed already and plugged in again before the re-arm time; not flashed now.
  enum class State { Running, Busy, Passed, Failed, Stopped, Rearming };
  InventoryDevice device;
  State state = State::Running;
  std::int64_t bytes = 0;
  std::int64_t total = 0;
  std::string step;                   // the job's last Status line
  std::chrono::milliseconds rearm{};  // Rearming: how long it must be away
  std::chrono::steady_clock::time_point found{};
  double seconds = 0;      // the job's time, once it has a result
  std::string last_error;  // after a failure
  bool gone = false;       // unplugged during its job

  bool finished() const { return state != State::Running; }
};

// Where the row's board stands, in the operator's words rather than the protocol's: "waiting",
// "handshake", "writing 3/64", "done - remove the board", ...
std::string StageText(const StationRow& row);

class StationBoard {
 public:
  using Clock = std::chrono::steady_clock;

  const std::vector<StationRow>& rows() const { return rows_; }

  // The rows a newly found device takes the place of, highest index first: its own earlier
  // row, and rows of devices unplugged during their job on the same port.
  std::vector<std::size_t> GivingWayTo(const InventoryDevice& device) const;
  // A new row, last; the rows GivingWayTo answers must be removed first.
  void Add(const InventoryDevice& device, Clock::time_point now);

  // Each answers the row it changed, if the device has one.
  std::optional<std::size_t> Progress(const InventoryDevice& device, std::int64_t bytes,
                                      std::int64_t total);
  std::optional<std::size_t> Step(const InventoryDevice& device, const std::string& line);
  std::optional<std::size_t> Result(const DeviceOutcome& outcome);
  std::optional<std::size_t> Busy(const InventoryDevice& device);
  // A board back before the re-arm time: a row that says so, added when it has none; a
  // running or failed row stays as it is.
  std::optional<std::size_t> Rearming(const InventoryDevice& device,
                                      std::chrono::milliseconds rearm, Clock::time_point now);
  // The row to remove now that the device is gone; none when it stays (gone during its job,
  // then marked so).
  std::optional<std::size_t> Leaving(const InventoryDevice& device, bool mid_job);

  // The rows the operator may clear, highest index first: finished rows of devices gone.
  std::vector<std::size_t> Clearable() const;
  void Remove(std::size_t index);

  // The device's newest row.
  std::optional<std::size_t> IndexOfDevice(const InventoryDevice& device) const;

 private:
  std::vector<StationRow> rows_;  // in the order the devices were found
};

}  // namespace brindle::line
