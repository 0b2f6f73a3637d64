// What a Windows HID device interface path and a device's location text tell without asking the
// system: plain text rules, kept apart from the calls so that they are tested on every system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

struct InterfacePathIds {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::optional<int> interface_number;  // "&mi_01" of a composite USB device
};

// The IDs in a HID interface path: "\\?\hid#vid_7a3e&pid_5c21&mi_00#7&1a2b&0&0000#{guid}" (USB;
// Bluetooth writes "vid&0002046d_pid&b012"). Nothing when the path is no HID interface's, or
// names no IDs: such a device is never opened by a search.
std::optional<InterfacePathIds> ParseInterfacePath(std::string_view path);

// The port of a USB device as Windows shows it in the device's location, "Port_#0001.Hub_#0004";
// nothing for other locations (a PCI slot, an empty one).
std::optional<std::string> UsbPortOfLocation(std::string_view location);

// Interface paths are compared without regard to case, as Windows does.
std::string FoldedPath(std::string_view path);

// The name of the system-wide object by which the tool's programs keep from writing to one
// device at once, whether or not the system enforces the open's share mode.
std::string DeviceLockName(std::string_view path);

}  // namespace brindle
