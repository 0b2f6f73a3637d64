// Several virtual devices at once, for --all and station without hardware: a device count and
// faults for single devices on top of the one-device scenario.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device_inventory.h"
#include "simulator/virtual_link.h"

namespace brindle {

inline constexpr int kMaxSimulatedDevices = 64;

// The items a line of devices adds to the scenario, for the help of the commands that take
// them.
// The items a line of simulated devices takes besides one device's, for the help of `where`
// ("download --all and station").
std::string LineScenarioHelp(std::string_view where);

// How far apart a simulated station's devices are plugged in.
inline constexpr std::chrono::milliseconds kSimulatedStationApart{100};
// With replug=MS, how long after its job a device is taken away: the operator's hand.
inline constexpr std::chrono::milliseconds kSimulatedTakeAway{50};

// `devices=N` (1 .. 64, default 1), `replug=MS` (Scenario::replug) and `K:ITEM` (ITEM for
// device K only, counting from 1) are taken out; every other item is the scenario of every device.
// "devices=3,latency=1,2:stop-ack=4" is three slow devices of which the second stops acknowledging
// at block 4. Nothing, with `error` set, when an item or a device's resulting scenario is not
// valid. The same item twice for one device is refused; a device's own item overrides the line-wide
// one ("busy=1,2:busy=3": device 2 is busy 3 times). Without `several` (one device),
// devices=N and K:ITEM are refused.
std::optional<std::vector<Scenario>> ParseSimulatedLine(std::string_view text, bool several,
                                                        std::string* error);

// The serial of simulated device `index` (from 0): "SIM0001" for the first.
std::string SimulatedSerial(std::size_t index);

// One virtual device per scenario. Device i is there from `apart` * i after construction (all
// at once when `apart` is zero) until it is removed by its scenario; a device that was removed
// does not come back. With Scenario::replug, a device leaves kSimulatedTakeAway after its
// connection is closed (at once when it was removed) and comes back, as a new plug-in with a
// system path of its own, that long after it left. Each one opened is a
// fresh model that keeps nothing but what a check of the received image needs.
class SimulatedInventory final : public DeviceInventory {
 public:
  SimulatedInventory(std::vector<Scenario> scenarios, std::uint16_t vendor_id,
                     std::uint16_t product_id, std::chrono::milliseconds apart);

  std::vector<InventoryDevice> List(std::uint32_t vendor_id, std::uint32_t product_id) override;
  std::unique_ptr<DeviceFinder> FinderFor(const InventoryDevice& device) override;
  bool WaitForArrival(std::chrono::milliseconds timeout) override;
  bool WaitForChange(std::chrono::milliseconds timeout) override;

  // Whether the device completed a download of exactly `size` bytes with this ContentDigest:
  // empty when it did, else what it received.
  std::string CheckReceived(const InventoryDevice& device, std::uint64_t size,
                            std::uint64_t digest) const;

 private:
  struct Slot {
    Scenario scenario;
    InventoryDevice device;
    std::chrono::steady_clock::time_point appears;        // first plugged in then
    std::shared_ptr<VirtualDeviceConnection> connection;  // the last one opened
    // With replug, once the connection has closed: taken away then, back at `back`.
    std::optional<std::chrono::steady_clock::time_point> leaves;
    std::optional<std::chrono::steady_clock::time_point> back;
    unsigned replugs = 0;  // plug-ins after the first that have been opened
  };
  class Finder;

  std::shared_ptr<DeviceConnection> Open(std::size_t index, std::uint32_t vendor_id,
                                         std::uint32_t product_id, StatusLog& log);
  std::optional<std::size_t> IndexOf(const InventoryDevice& device) const;
  // Sleeps until the next arrival (and departure, with `departures`) or the timeout; true
  // for the former.
  bool WaitUntilNext(std::chrono::milliseconds timeout, bool departures);
  bool PresentLocked(const Slot& slot, std::chrono::steady_clock::time_point now) const;
  InventoryDevice ListedLocked(const Slot& slot, std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a device's coming or going was set anew
  std::vector<Slot> slots_;
  // When List last looked: a device appearing after it has arrived since.
  std::chrono::steady_clock::time_point last_list_{};
};

// Checks that a download into a simulated device delivered what it should: the image, or for
// a configuration the block the job built from it. The image's digest is taken once.
class DeliveryCheck {
 public:
  DeliveryCheck(const SimulatedInventory& devices, std::span<const std::uint8_t> image,
                bool configuration);
  // Empty when `device` received it, else what it received.
  std::string operator()(const InventoryDevice& device,
                         std::span<const std::uint8_t> config_block) const;

 private:
  const SimulatedInventory* devices_;
  bool configuration_;
  std::uint64_t image_size_;
  std::uint64_t image_digest_;
};

}  // namespace brindle
