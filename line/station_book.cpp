#include "line/station_book.h"

#include <set>

namespace brindle::line {
namespace {

// The system gives each plug-in a path of its own (a HID device's sysfs path carries a
// sequence number), so a board seen twice under two paths was plugged in again, however
// quickly it came back.
bool PluggedInAgain(const InventoryDevice& before, const InventoryDevice& now) {
  return !before.syspath.empty() && !now.syspath.empty() && before.syspath != now.syspath;
}

}  // namespace

std::vector<InventoryDevice> StationBook::Update(const std::vector<InventoryDevice>& present,
                                                 Clock::time_point now,
                                                 std::vector<Departure>* departures,
                                                 std::vector<InventoryDevice>* too_soon) {
  std::set<std::string> seen;
  std::vector<InventoryDevice> to_flash;
  for (const InventoryDevice& device : present) {
    const std::string identity = IdentityOf(device);
    // One board with two matching interfaces is flashed once.
    if (!seen.insert(identity).second) continue;
    Entry& entry = entries_[identity];
    if (entry.present && !entry.running && PluggedInAgain(entry.device, device)) {
      // Unplugged and back between two looks: gone, then here again after no absence.
      entry.present = false;
      entry.absent_since = now;
      if (departures) departures->push_back({entry.device, entry.running_when_seen});
    }
    if (!entry.present) {
      // Back again: a short absence is the board re-enumerating, not a new plug-in.
      if (entry.flashed && !entry.running && now - entry.absent_since >= rearm_) {
        entry.flashed = false;
      } else if (entry.flashed && !entry.running && too_soon != nullptr) {
        too_soon->push_back(device);
      }
      entry.present = true;
    }
    entry.running_when_seen = entry.running;
    entry.device = device;
    if (!entry.flashed && !entry.running && now >= entry.retry_after) to_flash.push_back(device);
  }
  for (auto& [identity, entry] : entries_) {
    if (entry.present && !seen.contains(identity)) {
      entry.present = false;
      entry.absent_since = now;
      if (departures) departures->push_back({entry.device, entry.running_when_seen});
    }
  }
  return to_flash;
}

void StationBook::Started(const InventoryDevice& device) {
  Entry& entry = entries_[IdentityOf(device)];
  entry.running = true;
  entry.flashed = true;
  // Started only when present: a removal before the next look is one during the job.
  entry.running_when_seen = true;
  entry.device = device;
}

void StationBook::Finished(const InventoryDevice& device, bool still_present) {
  Entry& entry = entries_[IdentityOf(device)];
  entry.running = false;
  entry.busy = false;
  if (still_present) entry.running_when_seen = false;
}

void StationBook::Busy(const InventoryDevice& device, Clock::time_point now,
                       Clock::duration retry) {
  Entry& entry = entries_[IdentityOf(device)];
  entry.running = false;
  entry.flashed = false;  // nothing was written: it is still to be flashed
  entry.running_when_seen = false;
  entry.busy = true;
  entry.retry_after = now + retry;
}

bool StationBook::WaitingForBusy() const {
  for (const auto& [identity, entry] : entries_) {
    if (entry.busy && entry.present) return true;
  }
  return false;
}

}  // namespace brindle::line
