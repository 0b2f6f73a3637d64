// The machine's matching hidraw interfaces as an inventory: listed through libudev, opened by
// node, arrivals and removals from a udev monitor.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "device/linux/hidraw_arrival_monitor.h"
#include "device/linux/hidraw_connection.h"
#include "engine/device_inventory.h"

namespace brindle {

class HidrawInventory final : public DeviceInventory {
 public:
  // `diagnostics` receives what the connections say about failed device calls, from any
  // thread. `watch_arrivals` opens the udev monitor now, so that none is missed after the
  // first listing; without a monitor, waits just pass the time.
  HidrawInventory(DiagnosticSink diagnostics, bool watch_arrivals);

  std::vector<InventoryDevice> List(std::uint32_t vendor_id, std::uint32_t product_id) override;
  std::unique_ptr<DeviceFinder> FinderFor(const InventoryDevice& device) override;
  bool WaitForArrival(std::chrono::milliseconds timeout) override;
  bool WaitForChange(std::chrono::milliseconds timeout) override;

  // Why no monitor could be made, or the source of its events ("udev", "kernel").
  const std::string& monitor_note() const { return monitor_note_; }

 private:
  class SerialFinder;

  DiagnosticSink diagnostics_;
  // One search at a time, for the tests' sake. umockdev's preload library, through which the
  // tests emulate the boards, adjusts fstat() results outside its own lock, in buffers that
  // all threads share: one thread's fstat() of a sysfs directory can come back as another
  // thread's emulated device node, libudev then skips that directory, and the search misses
  // its interface. Our searches share nothing (each has its own libudev context), and on the
  // kernel's own sysfs several jobs search at once without missing any. A search is short
  // beside a download, so the lock costs the line little.
  std::shared_ptr<std::mutex> search_mutex_ = std::make_shared<std::mutex>();
  std::unique_ptr<HidrawArrivalMonitor> monitor_;
  std::string monitor_note_;
};

}  // namespace brindle
