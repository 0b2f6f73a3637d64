/*
 * Lists the hidraw interfaces of one vendor and product, makes a finder bound to one of them, and
 * waits for changes. List and each finder's Find take the same mutex, so their searches run one
 * after another; the waits do not take it and hold up no search. The monitor is opened in the
 * constructor, so a device that arrives between a listing and the next wait is already queued and
 * ends that wait at once.
 */
#include "device/linux/hidraw_inventory.h"

#include <algorithm>
#include <thread>

#include "device/linux/hid_device_finder.h"
#include "device/linux/hidraw_enumeration.h"

namespace brindle {

// The node's own search, one at a time with the other jobs' searches and the listings.
class HidrawInventory::SerialFinder final : public DeviceFinder {
 public:
  SerialFinder(HidDeviceFinderOptions options, std::shared_ptr<std::mutex> mutex)
      : inner_(std::move(options)), mutex_(std::move(mutex)) {}
  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                         StatusLog& log) override {
    // Held for the whole inner search, so another job's Find or a List waits here until it ends.
    std::lock_guard lock(*mutex_);
    return inner_.Find(vendor_id, product_id, log);
  }
  bool LastFindWasBusy() const override { return inner_.LastFindWasBusy(); }

 private:
  CHidDeviceFinder inner_;
  // Shared ownership, because a finder from FinderFor can outlive the inventory that made it.
  std::shared_ptr<std::mutex> mutex_;
};

HidrawInventory::HidrawInventory(DiagnosticSink diagnostics, bool watch_arrivals)
    : diagnostics_(std::move(diagnostics)) {
  if (!watch_arrivals) return;
  monitor_ = HidrawArrivalMonitor::Open(HidrawArrivalMonitor::Source::Automatic, &monitor_note_);
  // Open writes the note only when it fails, so the note holds either the reason or the source. It
  // stays empty when arrivals are not watched.
  if (monitor_) monitor_note_ = monitor_->source_name();
}

std::vector<InventoryDevice> HidrawInventory::List(std::uint32_t vendor_id,
                                                   std::uint32_t product_id) {
  EnumerationError error = EnumerationError::None;
  std::vector<HidrawInterface> interfaces;
  {
    // Only the search needs the lock; the loop below works on this call's own vector.
    std::lock_guard lock(*search_mutex_);
    interfaces = ListHidrawInterfaces(&error, [&](const HidIds& ids) {
      return ids.vendor == vendor_id && ids.product == product_id;
    });
  }
  std::vector<InventoryDevice> found;
  for (const HidrawInterface& interface : interfaces) {
    // The filter is not asked about interfaces without IDs, so those still arrive here and are
    // dropped.
    if (!interface.ids || interface.ids->vendor != vendor_id ||
        interface.ids->product != product_id) {
      continue;
    }
    found.push_back(InventoryDevice{.node = interface.devnode,
                                    .serial = interface.serial,
                                    .port = interface.usb ? interface.usb->port : std::string(),
                                    .syspath = interface.syspath,
                                    .vendor_id = interface.ids->vendor,
                                    .product_id = interface.ids->product});
  }
  // A search that failed gives an empty list, just like one without a match.
  return found;
}

std::unique_ptr<DeviceFinder> HidrawInventory::FinderFor(const InventoryDevice& device) {
  // Opened as it was found: by its node and the path of this plug-in, which a board that
  // took the node number over meanwhile does not have. The IDs are still checked.
  return std::make_unique<SerialFinder>(HidDeviceFinderOptions{.only_node = device.node,
                                                               .diagnostics = diagnostics_,
                                                               .serial = device.serial,
                                                               .port = device.port,
                                                               .syspath = device.syspath},
                                        search_mutex_);
}

bool HidrawInventory::WaitForArrival(std::chrono::milliseconds timeout) {
  if (monitor_) return monitor_->WaitForArrival(timeout);
  // Nothing can report an arrival here, so the full time passes and the answer is the same as for
  // a timeout.
  std::this_thread::sleep_for(timeout);
  return false;
}

bool HidrawInventory::WaitForChange(std::chrono::milliseconds timeout) {
  if (monitor_) return monitor_->WaitForChange(timeout);
  // Without events, a change can only be found by listing again.
  std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(100)));
  // True here means "list again", not that something changed. A timeout of 5 s returns after about
  // 100 ms, one of 30 ms after about 30 ms, so a caller that loops on this lists roughly ten times
  // a second.
  return true;
}

}  // namespace brindle
