// The machine's matching HID interfaces as an inventory: listed through SetupAPI, opened by
// path, arrivals and removals from a device watch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/win32/hid_change_watch.h"
#include "engine/device_inventory.h"

namespace brindle {

class HidInventory final : public DeviceInventory {
 public:
  // `watch_arrivals` starts the watch now, so that none is missed after the first listing;
  // without it, waits just pass the time.
  HidInventory(DiagnosticSink diagnostics, bool watch_arrivals);
  ~HidInventory() override;

  std::vector<InventoryDevice> List(std::uint32_t vendor_id, std::uint32_t product_id) override;
  std::unique_ptr<DeviceFinder> FinderFor(const InventoryDevice& device) override;
  bool WaitForArrival(std::chrono::milliseconds timeout) override;
  bool WaitForChange(std::chrono::milliseconds timeout) override;

  // How arrivals are heard, or why they are looked for on a timer; empty without a watch.
  std::string watch_note() const { return watch_ ? watch_->note() : std::string(); }
  bool notified() const { return watch_ && watch_->notified(); }

 private:
  // Waits until `count` passes `seen`, then catches up with it.
  bool Wait(std::uint64_t& count, std::uint64_t& seen, std::chrono::milliseconds timeout);

  DiagnosticSink diagnostics_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t arrivals_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t arrivals_seen_ = 0;
  std::uint64_t changes_seen_ = 0;
  std::unique_ptr<HidChangeWatch> watch_{};  // last: it calls back into the members above
};

}  // namespace brindle
