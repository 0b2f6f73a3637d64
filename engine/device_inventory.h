// The matching devices that are there now, each told apart by where it sits: the seam the
// production line (every device at once, station mode) stands on. No OS code: hidraw and the
// simulator each stand behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/device_connection.h"

namespace brindle {

struct InventoryDevice {
  std::string node;     // "/dev/hidraw3", or the simulator's own name
  std::string serial;   // may be empty
  std::string port;     // the USB port ("1-2.3"), may be empty
  std::string syspath;  // where the system keeps it; the identity of last resort
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// The same board on the same port is the same device across plug-ins; one with neither
// serial nor port can only be known by its sysfs path.
inline std::string IdentityOf(const InventoryDevice& device) {
  if (device.serial.empty() && device.port.empty()) return "sys:" + device.syspath;
  return "usb:" + device.serial + "@" + device.port;
}

// What the operator reads in front of each of its lines: the serial, else the node.
inline std::string LabelOf(const InventoryDevice& device) {
  return device.serial.empty() ? device.node : device.serial;
}

class DeviceInventory {
 public:
  virtual ~DeviceInventory() = default;

  // The devices with these IDs present now, in a stable order.
  virtual std::vector<InventoryDevice> List(std::uint32_t vendor_id, std::uint32_t product_id) = 0;

  // A finder that finds exactly this device and no other, for its own DownloadSession.
  virtual std::unique_ptr<DeviceFinder> FinderFor(const InventoryDevice& device) = 0;

  // Blocks until a device may have arrived, or `timeout` has passed; true for the former.
  virtual bool WaitForArrival(std::chrono::milliseconds timeout) = 0;

  // Blocks until a device may have arrived or gone, or `timeout` has passed; true for the
  // former. A station lists again only then, so that it rests while nothing happens.
  virtual bool WaitForChange(std::chrono::milliseconds timeout) = 0;
};

}  // namespace brindle
