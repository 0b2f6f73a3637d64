// Station mode's memory of devices: which to flash as they come and go, so that each one is
// flashed once per plug-in and a board that re-enumerates right after its download is not
// flashed twice.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "engine/device_inventory.h"

namespace brindle::line {

class StationBook {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StationBook(Clock::duration rearm) : rearm_(rearm) {}

  // A device that was present at the last Update and is not now.
  struct Departure {
    InventoryDevice device;
    bool mid_job = false;  // its job was running when it was last seen
  };

  // Takes the devices present at `now` and answers those to flash: present, not running,
  // and either never flashed or back after an absence of at least the rearm time since they
  // were last seen. A device answered stays a candidate until Started. The devices gone
  // since the last Update are added to `departures` when given.
  // Boards plugged in again before the re-arm time, which are not flashed, are added to
  // `too_soon` when given, once per plug-in. A board found under a new system path was
  // unplugged and plugged in again between two looks, after an absence too short to see.
  std::vector<InventoryDevice> Update(const std::vector<InventoryDevice>& present,
                                      Clock::time_point now,
                                      std::vector<Departure>* departures = nullptr,
                                      std::vector<InventoryDevice>* too_soon = nullptr);

  void Started(const InventoryDevice& device);
  // `still_present`: the device was there when its job ended, so that a departure after
  // this is one after the result.
  void Finished(const InventoryDevice& device, bool still_present = true);
  // The device was held by another program: no job was run, and it is offered again while
  // present, `retry` after `now`, until it is free.
  void Busy(const InventoryDevice& device, Clock::time_point now, Clock::duration retry);
  // Whether a busy device waits to be tried again: the station must look, even when nothing
  // comes or goes.
  bool WaitingForBusy() const;

 private:
  struct Entry {
    bool present = false;
    bool running = false;
    bool flashed = false;            // flashed in this plug-in: it has a result or is running
    bool running_when_seen = false;  // running when it was last known to be present
    InventoryDevice device;          // as last seen
    Clock::time_point absent_since{};
    Clock::time_point retry_after{};  // a busy device: not before this
    bool busy = false;
  };

  const Clock::duration rearm_;
  std::map<std::string, Entry> entries_;  // by IdentityOf
};

}  // namespace brindle::line
