/*
 * Works out from libudev parents and sysfs files where a HID device sits on USB and which way its
 * output reports travel. ReadUsbPlacement gathers the port, serial and interface number and looks
 * for an interrupt OUT endpoint, while UsbhidQuirksFor separately searches the module parameter's
 * text for a VID:PID. DecideOutputPath joins the two findings, with the quirk reduced to a bool,
 * and the remaining functions word the answer for people, scripts and a warning. Nothing is kept
 * between calls, and unreadable files or malformed entries give empty results, not errors.
 */
#include "device/linux/usb_topology.h"

#include <dirent.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "engine/hex_id.h"
#include "engine/text_format.h"

namespace brindle {

namespace {

// The first line of a small sysfs file, without its line end; empty when unreadable.
std::string ReadLine(const std::string& path) {
  // The "e" flag sets close-on-exec, so a child process does not inherit the file. The deleter
  // runs on every return below but not for a null pointer.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"),
                                                       &std::fclose);
  if (!file) return {};
  // A line longer than 4095 characters is cut there and the rest is not read.
  char line[4096];
  if (!std::fgets(line, sizeof line, file.get())) return {};
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// "0x" and hex digits, as the kernel's sscanf("0x%hx:0x%hx:0x%x") takes each field.
std::optional<std::uint32_t> ParsePrefixedHex(std::string_view text) {
  // At least one digit must follow the prefix: "0x" alone is refused, while "0x4" passes "4" on.
  // An upper-case "0X" is refused too.
  if (text.size() < 3 || text[0] != '0' || text[1] != 'x') return std::nullopt;
  return ParseHexDigits<std::uint32_t>(text.substr(2));
}

bool HasInterruptOutEndpoint(const std::string& interface_path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(interface_path.c_str()), &closedir);
  if (!dir) return false;
  std::vector<std::string> endpoints;
  // The names are copied because a later readdir may overwrite the entry it returned before.
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, 3) == "ep_") endpoints.emplace_back(name);
  }
  for (const auto& endpoint : endpoints) {
    std::string base = interface_path;
    base += "/";
    base += endpoint;
    // Both attributes must match on the same endpoint: an interrupt IN beside a bulk OUT does not
    // count.
    if (ReadLine(base + "/direction") == "out" && ReadLine(base + "/type") == "Interrupt") {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<UsbPlacement> ReadUsbPlacement(udev_device* device) {
  // Owned by `device`, as are all parents libudev hands out.
  udev_device* interface =
      device ? udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface")
             : nullptr;
  if (!interface) return std::nullopt;
  UsbPlacement placement;
  // Without a usb_device parent the port and serial stay empty, but the interface's own details
  // are still returned.
  if (udev_device* usb =
          udev_device_get_parent_with_subsystem_devtype(interface, "usb", "usb_device")) {
    placement.port = udev_device_get_sysname(usb);
    const char* serial = udev_device_get_sysattr_value(usb, "serial");
    if (serial) placement.serial = serial;
  }
  // The attribute is hexadecimal, so "0a" means interface 10. A missing one is null, from which no
  // string_view may be built, hence the empty view.
  const char* number = udev_device_get_sysattr_value(interface, "bInterfaceNumber");
  if (const auto value =
          ParseHexDigits<std::uint32_t>(number ? std::string_view(number) : std::string_view())) {
    placement.interface_number = static_cast<int>(*value);
  }
  placement.has_interrupt_out = HasInterruptOutEndpoint(udev_device_get_syspath(interface));
  return placement;
}

std::optional<std::uint32_t> UsbhidQuirksFor(std::string_view parameter, std::uint16_t vendor,
                                             std::uint16_t product) {
  std::optional<std::uint32_t> quirks;
  while (!parameter.empty()) {
    const auto comma = parameter.find(',');
    std::string_view entry = parameter.substr(0, comma);
    // The rest is cut off before the entry is examined, so each continue below moves on to the
    // next entry and the loop ends.
    parameter = comma == std::string_view::npos ? std::string_view() : parameter.substr(comma + 1);
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == ' ')) entry.remove_suffix(1);
    // Unset places of the array read "(null)"; malformed entries the kernel skips too.
    const auto first = entry.find(':');
    // Without a first colon, second becomes npos as well, so one test covers both. In
    // "0x1234:0x0001:0x4" the colons are at 6 and 13, giving "0x1234", "0x0001" and "0x4".
    const auto second = first == std::string_view::npos ? first : entry.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto entry_vendor = ParsePrefixedHex(entry.substr(0, first));
    const auto entry_product = ParsePrefixedHex(entry.substr(first + 1, second - first - 1));
    const auto entry_quirks = ParsePrefixedHex(entry.substr(second + 1));
    if (!entry_vendor || !entry_product || !entry_quirks) continue;
    if (*entry_vendor > 0xFFFF || *entry_product > 0xFFFF) continue;
    // A later match replaces the earlier value and is not merged with it: 0x4 followed by 0x40000
    // for the same IDs gives 0x40000, not 0x40004.
    if (*entry_vendor == vendor && *entry_product == product) quirks = *entry_quirks;
  }
  return quirks;
}

std::string ReadUsbhidQuirksParameter(const std::string& path) {
  return ReadLine(path);
}

OutputPath DecideOutputPath(const std::optional<UsbPlacement>& usb, bool quirk_set) {
  // Tested first because usb may be dereferenced only when it holds a value. The quirk changes the
  // answer only for an interface with an interrupt OUT endpoint.
  if (!usb) return OutputPath::NotUsb;
  if (!usb->has_interrupt_out || quirk_set) return OutputPath::Control;
  return OutputPath::InterruptOut;
}

const char* OutputPathText(OutputPath path) {
  switch (path) {
    case OutputPath::Control:
      return "control";
    case OutputPath::InterruptOut:
      return "interrupt OUT";
    case OutputPath::NotUsb:
      break;
  }
  return "n/a";
}

const char* OutputPathName(OutputPath path) {
  switch (path) {
    case OutputPath::Control:
      return "control";
    case OutputPath::InterruptOut:
      return "interrupt_out";
    case OutputPath::NotUsb:
      break;
  }
  return "unknown";
}

std::string InterruptOutWarning(const std::string& devnode, std::uint16_t vendor,
                                std::uint16_t product) {
  // The arguments must keep the order of the placeholders. IDs are padded to four digits, so 0x12
  // prints as 0x0012, and the quirk prints as 0x40000.
  return FormatText(
      "WARNING: %s sends output reports to its interrupt OUT endpoint, not as Set_Report on the "
      "control pipe, and the device may ignore them. Fix: usbhid quirk 0x%04x:0x%04x:0x%x "
      "(install %s from the package into /etc/modprobe.d, see USB OUTPUT REPORTS in "
      "brindleiap-cli(1)), then reload usbhid.",
      devnode.c_str(), vendor, product, kQuirkNoOutputReportsOnInterruptEndpoint,
      kModprobeSnippetFile);
}

}  // namespace brindle
