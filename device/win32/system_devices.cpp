// The machine's devices as the HID class of Windows lists them.
#include "device/system_devices.h"

#include <algorithm>

#include "device/hid_interface_path.h"
#include "device/win32/hid_finder.h"
#include "device/win32/hid_inventory.h"
#include "device/win32/hid_system.h"
#include "engine/hex_id.h"

namespace brindle {

// HidD_SetOutputReport always sends Set_Report on the control pipe: there is no rule to read.
const char* const kOutputRulesSource = "";
const char* const kSystemListName = "the HID interfaces through SetupAPI";
const char* const kNoInterfacesText =
    "No HID interfaces.\n"
    "Plug the device in and check that Device Manager shows it under \"Human Interface\n"
    "Devices\"; a device that shows here but cannot be opened is held by another program.\n";

namespace {

constexpr const char* kHeldAdvice =
    "another program (another download, station or window) holds it; finish or close that one "
    "first";

// Whether a program of the tool holds the device: its claim exists. Asked without taking it,
// so that a listing never makes a search find the device busy.
bool ClaimedElsewhere(const std::string& path) {
  // OpenEventW only succeeds when an event of that name already exists, so a null handle means no
  // claim was found. The handle closes on return, so the check does not keep the event alive.
  const std::wstring name = WideOf(DeviceLockName(path));
  OwnedHandle claim(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  return static_cast<bool>(claim);
}

// Builds one row in three steps: what the path and device node tell, what a query-only handle
// adds, then a trial open that decides whether the device can be used. The row starts as openable,
// and only the last step takes that back.
ListedInterface ListedOf(const HidInterfaceEntry& entry) {
  ListedInterface listed{
      .node = entry.path,
      .vid_pid = entry.ids ? std::optional(VidPidText(entry.ids->vendor, entry.ids->product))
                           : std::nullopt,
      .vid_pid_opened = std::nullopt,
      .serial = {},
      .port = PortOfDevice(entry.devinst),
      .interface_number = entry.ids ? entry.ids->interface_number : std::nullopt,
      .syspath = entry.instance_id,
      .name = {},
      .output_text = "control",
      .output_name = "control",
      .openable = true,
      .access = "read/write",
      .open_advice = {},
      .brindle = false,
      .interrupt_out_warning = {}};
  // The IDs start from the path and are replaced by what the device itself reports. They change as
  // a pair, because the code below tests only vendor before it dereferences both.
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> product;
  if (entry.ids) {
    vendor = entry.ids->vendor;
    product = entry.ids->product;
  }
  // A query-only handle needs no access to the device, so serial and name can be read even while
  // another program has it open. If this open fails, both stay empty and the path's IDs stand.
  if (OwnedHandle query{OpenHidInterface(entry.path, true)}) {
    const HidFacts facts = ReadHidFacts(query.get());
    listed.serial = facts.serial;
    listed.name = facts.product_name;
    if (facts.vendor) {
      vendor = facts.vendor;
      product = facts.product;
    }
  }
  if (vendor) listed.vid_pid_opened = VidPidText(*vendor, *product);
  listed.brindle = vendor && *vendor == kDefaultVendorId && *product == kDefaultProductId;
  // Both ways another program can hold it: without write sharing, or by the tool's own claim.
  const std::wstring wide = WideOf(entry.path);
  // This asks for the access a real session needs but shares reading and writing, so it fails with
  // a sharing violation only when another handle's access or share mode conflicts. The handle
  // closes when the row is returned.
  OwnedHandle opened(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  // GetLastError is read at once, before a later system call can replace the code.
  const DWORD error = opened ? 0 : GetLastError();
  // Any other error is reported in the system's words, such as "no: Access is denied.", without
  // advice. A sharing violation and a claim found after a successful open get the same "in use"
  // text.
  if (!opened && error != ERROR_SHARING_VIOLATION) {
    listed.openable = false;
    listed.access = "no: " + WindowsErrorText(error);
  } else if (!opened || ClaimedElsewhere(entry.path)) {
    listed.openable = false;
    listed.access = "no: in use by another program";
    listed.open_advice = kHeldAdvice;
  }
  return listed;
}

}  // namespace

DeviceListing ListSystemInterfaces(const std::string&) {
  HidListError error = HidListError::None;
  const auto entries = ListHidInterfaces(&error);
  DeviceListing listing;
  listing.listed = error == HidListError::None;
  // With listed false, a failed scan stays distinct from a machine that has no HID interfaces.
  if (!listing.listed) return listing;
  for (const auto& entry : entries) listing.interfaces.push_back(ListedOf(entry));
  return listing;
}

SystemInventory OpenSystemInventory(DiagnosticSink diagnostics, bool watch_arrivals) {
  auto inventory = std::make_unique<HidInventory>(std::move(diagnostics), watch_arrivals);
  // The note and the flag are taken before the return, because the initialisers run in order and
  // the first one moves inventory away, leaving it null.
  std::string arrivals = inventory->watch_note();
  const bool events = inventory->notified();
  return SystemInventory{
      .devices = std::move(inventory), .arrivals = std::move(arrivals), .arrival_events = events};
}

std::unique_ptr<DeviceFinder> MakeSystemFinder(SystemFinderOptions options) {
  return std::make_unique<HidFinder>(HidFinderOptions{.only_path = std::move(options.only_device),
                                                      .diagnostics = std::move(options.diagnostics),
                                                      .serial = std::move(options.serial),
                                                      .port = std::move(options.port)});
}

// Answers an empty string when the path is acceptable. The checks run from cheap to costly, and
// may_be_missing skips the scan of present interfaces.
std::string DevicePathProblem(const std::string& path, bool may_be_missing) {
  if (path.empty()) {
    return "empty path; name a HID interface path as 'brindleiap-cli list' shows it";
  }
  if (!ParseInterfacePath(path)) {
    return "not a HID interface path with a vendor and product ID ('brindleiap-cli list' shows "
           "them)";
  }
  if (!may_be_missing && !DevicePathPresent(path)) return "no such HID interface is present";
  return {};
}

// Only a path that parses is folded; other text comes back unchanged.
std::string CanonicalDevicePath(const std::string& path) {
  return ParseInterfacePath(path) ? FoldedPath(path) : path;
}

bool DevicePathPresent(const std::string& path) {
  HidListError error = HidListError::None;
  const auto entries = ListHidInterfaces(&error);
  // Both sides are folded, so two spellings that fold alike match. A failed scan yields no entries
  // and so answers false.
  const std::string folded = FoldedPath(path);
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& entry) { return FoldedPath(entry.path) == folded; });
}

}  // namespace brindle
