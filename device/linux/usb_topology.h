// Where a hidraw interface sits on USB, read from sysfs: its port, interface number and
// endpoints, and whether usbhid is told to send its output reports as Set_Report.
#pragma once

#include <libudev.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

// usbhid's quirk that makes hidraw send output reports as Set_Report on the control pipe
// even when the interface has an interrupt OUT endpoint (include/linux/hid.h, BIT(18)).
inline constexpr std::uint32_t kQuirkNoOutputReportsOnInterruptEndpoint = 0x00040000;

// usbhid's quirks module parameter: up to four "0xVVVV:0xPPPP:0xQUIRKS", comma-separated.
inline constexpr const char* kUsbhidQuirksParameter = "/sys/module/usbhid/parameters/quirks";

// The name of the modprobe.d snippet that sets the quirk for Brindle devices.
inline constexpr const char* kModprobeSnippetFile = "brindleiap-usbhid.conf";

struct UsbPlacement {
  std::string port;                // the USB device's sysfs name, "1-2.3"
  int interface_number = -1;       // bInterfaceNumber, -1 when unreadable
  bool has_interrupt_out = false;  // an ep_XX with direction "out" and type "Interrupt"
  std::string serial;              // the USB device's serial attribute, may be empty
};

// The USB interface above `device` (a hidraw or hid device), found by its sysfs parents;
// nothing when there is none, as for uhid or Bluetooth devices.
std::optional<UsbPlacement> ReadUsbPlacement(udev_device* device);

// The quirks usbhid applies to VID:PID on USB by `parameter` (the text of the module
// parameter); the last matching entry wins, as in the kernel. Nothing when none matches.
std::optional<std::uint32_t> UsbhidQuirksFor(std::string_view parameter, std::uint16_t vendor,
                                             std::uint16_t product);

// The module parameter's text; empty when usbhid is not loaded or the file is unreadable.
std::string ReadUsbhidQuirksParameter(const std::string& path = kUsbhidQuirksParameter);

// Which way hidraw sends this interface's output reports.
enum class OutputPath {
  NotUsb,        // no USB interface above it: up to its own transport
  Control,       // Set_Report on the control pipe
  InterruptOut,  // the interrupt OUT endpoint
};

OutputPath DecideOutputPath(const std::optional<UsbPlacement>& usb, bool quirk_set);

// "control", "interrupt OUT" or "n/a".
const char* OutputPathText(OutputPath path);
// The same for scripts: "control", "interrupt_out" or "unknown" (no USB interface to tell by).
const char* OutputPathName(OutputPath path);

// The one-line warning for a Brindle device whose output reports would go to the interrupt
// OUT endpoint, with the fix; no line end.
std::string InterruptOutWarning(const std::string& devnode, std::uint16_t vendor,
                                std::uint16_t product);

}  // namespace brindle
