#include "device/win32/hid_inventory.h"

#include <algorithm>
#include <thread>

#include "device/win32/hid_finder.h"
#include "device/win32/hid_system.h"

namespace brindle {

HidInventory::HidInventory(DiagnosticSink diagnostics, bool watch_arrivals)
    : diagnostics_(std::move(diagnostics)) {
  if (!watch_arrivals) return;
  watch_ = std::make_unique<HidChangeWatch>([this](const std::string&, bool arrived) {
    {
      std::lock_guard lock(mutex_);
      ++changes_;
      if (arrived) ++arrivals_;
    }
    changed_.notify_all();
  });
}

HidInventory::~HidInventory() {
  if (watch_) watch_->Stop();
}

std::vector<InventoryDevice> HidInventory::List(std::uint32_t vendor_id, std::uint32_t product_id) {
  HidListError error = HidListError::None;
  std::vector<InventoryDevice> found;
  for (const HidInterfaceEntry& entry : ListHidInterfaces(&error)) {
    // Only what the path says is ours is opened, and only to ask its serial number.
    if (!entry.ids || entry.ids->vendor != vendor_id || entry.ids->product != product_id) continue;
    OwnedHandle query(OpenHidInterface(entry.path, true));
    found.push_back(InventoryDevice{.node = FoldedPath(entry.path),
                                    .serial = query ? ReadHidFacts(query.get()).serial : "",
                                    .port = PortOfDevice(entry.devinst),
                                    .syspath = entry.instance_id,
                                    .vendor_id = entry.ids->vendor,
                                    .product_id = entry.ids->product});
  }
  return found;
}

std::unique_ptr<DeviceFinder> HidInventory::FinderFor(const InventoryDevice& device) {
  // The search by path still checks the IDs, and the serial: a path that another board took
  // over meanwhile is not that device.
  return std::make_unique<HidFinder>(HidFinderOptions{.only_path = device.node,
                                                      .diagnostics = diagnostics_,
                                                      .serial = device.serial,
                                                      .port = device.port});
}

bool HidInventory::Wait(std::uint64_t& count, std::uint64_t& seen,
                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return count != seen; })) return false;
  seen = count;
  return true;
}

bool HidInventory::WaitForArrival(std::chrono::milliseconds timeout) {
  if (watch_) return Wait(arrivals_, arrivals_seen_, timeout);
  std::this_thread::sleep_for(timeout);
  return false;
}

bool HidInventory::WaitForChange(std::chrono::milliseconds timeout) {
  if (watch_) return Wait(changes_, changes_seen_, timeout);
  // Without events, a change can only be found by listing again.
  std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(100)));
  return true;
}

}  // namespace brindle
