// The machine's hidraw interfaces as libudev lists them, with the IDs and name of each
// one's parent hid device: known without opening the node.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/linux/usb_topology.h"

namespace brindle {

struct HidIds {
  std::uint16_t bus = 0;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
};

// HID_ID as the kernel writes it, "BBBB:VVVVVVVV:PPPPPPPP" in hex; nothing when malformed or
// when an ID does not fit in 16 bits.
std::optional<HidIds> ParseHidId(std::string_view text);

// "VVVV:PPPP", as the IDs are shown to people.
std::string IdsText(const HidIds& ids);

struct HidrawInterface {
  std::string devnode;        // "/dev/hidraw0"
  std::string syspath;        // its sysfs directory
  std::optional<HidIds> ids;  // from the parent hid device's HID_ID
  std::string name;           // the parent hid device's HID_NAME, may be empty
  // HID_UNIQ of the hid parent (usbhid fills it from the USB serial number, uhid from its
  // creator), else the USB device's serial attribute; may be empty.
  std::string serial;
  std::optional<UsbPlacement> usb;  // nothing when no USB interface is above it
};

enum class EnumerationError { None, OutOfMemory, ScanFailed };

// Whether an interface with these IDs is of interest; nothing when sysfs does not give them.
using HidIdFilter = std::function<bool(const HidIds& ids)>;

// Every hidraw interface with a device node, in libudev's order. An interface that vanishes
// while it is being read is left out, and so is one whose IDs `wanted` refuses: reading the
// USB placement of every other device on the machine makes a search measurably slower. Empty,
// with `error` set, when libudev cannot be used.
std::vector<HidrawInterface> ListHidrawInterfaces(EnumerationError* error,
                                                  const HidIdFilter& wanted = {});

// Which way hidraw sends this interface's output reports, given the text of usbhid's quirks
// parameter (ReadUsbhidQuirksParameter).
OutputPath OutputPathOf(const HidrawInterface& interface, std::string_view quirks_parameter);

}  // namespace brindle
