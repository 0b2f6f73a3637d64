// Finds a device among the machine's hidraw interfaces by its vendor and product ID.
#pragma once

#include <memory>
#include <string>

#include "device/linux/hidraw_connection.h"
#include "device/linux/usb_topology.h"
#include "engine/device_connection.h"

namespace brindle {

struct HidDeviceFinderOptions {
  // Only this node ("/dev/hidraw3") is considered, to pick one of several identical devices.
  std::string only_node;
  // Where the connections' diagnostics go; empty: standard error.
  DiagnosticSink diagnostics;
  // Only interfaces with this serial number (the hid device's HID_UNIQ, or the USB device's
  // serial attribute); like only_node, the IDs are still checked.
  std::string serial{};
  // Only interfaces on this USB port: the USB device's sysfs name ("1-2.3").
  std::string port{};
  // Only the interface at this sysfs path: the very plug-in a listing found. Its serial and
  // port are then not compared again, so a board whose attributes are still being filled in
  // is not missed; serial and port only name it in messages.
  std::string syspath{};
  // usbhid's quirks parameter, read to tell whether output reports go as Set_Report.
  std::string quirks_parameter = kUsbhidQuirksParameter;
};

class CHidDeviceFinder final : public DeviceFinder {
 public:
  CHidDeviceFinder() : CHidDeviceFinder(HidDeviceFinderOptions{}) {}
  explicit CHidDeviceFinder(HidDeviceFinderOptions options);

  // Opens each interface in libudev's order and keeps the first whose IDs match and that no
  // other program holds; the connection then holds it (LockHidraw) until it closes. When none
  // does, logs why a matching one could not be opened (if any) and "Enum device over", and
  // names each matching one held elsewhere in a DiagnosticKind::Busy diagnostic. A device
  // whose output reports would go to its interrupt OUT endpoint gets a notice.
  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                         StatusLog& log) override;
  bool LastFindWasBusy() const override { return last_find_busy_; }

 private:
  HidDeviceFinderOptions options_;
  bool last_find_busy_ = false;
};

}  // namespace brindle
