// The machine's devices as hidraw interfaces, found through libudev.
#include "device/system_devices.h"

#include <filesystem>
#include <system_error>

#include "device/linux/hid_device_finder.h"
#include "device/linux/hidraw_access.h"
#include "device/linux/hidraw_enumeration.h"
#include "device/linux/hidraw_inventory.h"
#include "device/linux/unique_fd.h"
#include "device/linux/usb_topology.h"
#include "platform/readable_file.h"

namespace brindle {

const char* const kOutputRulesSource = kUsbhidQuirksParameter;
const char* const kSystemListName = "the hidraw interfaces through libudev";
const char* const kNoInterfacesText =
    "No hidraw interfaces.\n"
    "Plug the device in and check that 'lsusb' shows it; if it does, the usbhid\n"
    "driver has not taken it (see 'dmesg'). A device that shows here but cannot be\n"
    "opened needs the access rule: see DEVICE ACCESS in brindleiap-cli(1).\n";

namespace {

bool IsBrindle(const std::optional<HidIds>& ids) {
  return ids && ids->vendor == kDefaultVendorId && ids->product == kDefaultProductId;
}

// Combines what the enumeration found with a trial open of the node. The fields start out as for a
// node that opens, and the steps below correct them when it does not. The quirks text comes in as
// an argument, so one read of it serves a whole listing.
ListedInterface ListedOf(const HidrawInterface& interface, const std::string& quirks) {
  const OutputPath output = OutputPathOf(interface, quirks);
  ListedInterface listed{
      .node = interface.devnode,
      .vid_pid = interface.ids ? std::optional(IdsText(*interface.ids)) : std::nullopt,
      .vid_pid_opened = std::nullopt,
      .serial = interface.serial,
      .port = interface.usb ? interface.usb->port : std::string(),
      .interface_number = interface.usb && interface.usb->interface_number >= 0
                              ? std::optional(interface.usb->interface_number)
                              : std::nullopt,
      .syspath = interface.syspath,
      .name = interface.name,
      .output_text = OutputPathText(output),
      .output_name = OutputPathName(output),
      .openable = true,
      .access = "read/write",
      .open_advice = {},
      .brindle = false,
      .interrupt_out_warning = {}};
  // Starts from the listed IDs and asks the open device only when there are none. vid_pid keeps
  // the listing's answer, so an empty vid_pid beside a filled vid_pid_opened shows that the IDs
  // came from the device itself.
  std::optional<HidIds> ids = interface.ids;
  const OpenedNode opened = OpenHidraw(interface.devnode);
  if (opened.fd >= 0) {
    // Closes the node at the end of this block, once the IDs have been read, so a listing does not
    // keep devices open.
    const UniqueFd closer(opened.fd);
    if (!ids) ids = ReadHidrawIds(opened.fd);
  } else {
    listed.openable = false;
    listed.access = "no: " + ErrorText(opened.error);
    listed.open_advice = OpenFailureAdvice(interface.devnode, opened.error);
  }
  if (ids) listed.vid_pid_opened = IdsText(*ids);
  listed.brindle = IsBrindle(ids);
  // brindle is true only when ids holds a value, which is what allows ids to be dereferenced for
  // the warning.
  if (listed.brindle && output == OutputPath::InterruptOut) {
    listed.interrupt_out_warning =
        InterruptOutWarning(interface.devnode, ids->vendor, ids->product);
  }
  return listed;
}

}  // namespace

DeviceListing ListSystemInterfaces(const std::string& output_rules) {
  EnumerationError error = EnumerationError::None;
  const auto interfaces = ListHidrawInterfaces(&error);
  DeviceListing listing;
  listing.listed = error == EnumerationError::None;
  // A failed enumeration returns here with listed false. A machine without interfaces gives listed
  // true and an empty vector, so callers must check the flag before reading anything into an empty
  // list.
  if (!listing.listed) return listing;
  const std::string quirks = ReadUsbhidQuirksParameter(output_rules);
  for (const auto& interface : interfaces)
    listing.interfaces.push_back(ListedOf(interface, quirks));
  return listing;
}

SystemInventory OpenSystemInventory(DiagnosticSink diagnostics, bool watch_arrivals) {
  auto hidraw = std::make_unique<HidrawInventory>(std::move(diagnostics), watch_arrivals);
  // The note has to be taken before hidraw is moved into the result. "udev" and "kernel" count as
  // event sources; other text is handed on unchanged, with arrival_events false.
  std::string arrivals = hidraw->monitor_note();
  const bool events = arrivals == "udev" || arrivals == "kernel";
  return SystemInventory{
      .devices = std::move(hidraw), .arrivals = std::move(arrivals), .arrival_events = events};
}

std::unique_ptr<DeviceFinder> MakeSystemFinder(SystemFinderOptions options) {
  return std::make_unique<CHidDeviceFinder>(
      HidDeviceFinderOptions{.only_node = std::move(options.only_device),
                             .diagnostics = std::move(options.diagnostics),
                             .serial = std::move(options.serial),
                             .port = std::move(options.port)});
}

std::string DevicePathProblem(const std::string& path, bool may_be_missing) {
  return HidrawNodeProblem(path, may_be_missing);
}

// A udev symlink such as /dev/brindle names the hidraw node it points to.
std::string CanonicalDevicePath(const std::string& path) {
  std::error_code error;
  // An empty or missing path comes back as it was given, so a path whose device appears later
  // keeps its spelling. The error_code overloads report failure without throwing, and if the link
  // vanishes between the two calls the last line falls back to the original path.
  if (path.empty() || !std::filesystem::exists(path, error)) return path;
  const auto canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical.string();
}

bool DevicePathPresent(const std::string& path) {
  return platform::LookAt(path).has_value();
}

}  // namespace brindle
