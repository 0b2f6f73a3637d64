/*
 * Turns libudev's list of hidraw devices into records that outlive the udev objects, copying the
 * strings out of each device. IDs are parsed first, from the hid parent's properties, so that the
 * caller's filter can refuse an interface before its USB placement is read. OutputPathOf later
 * joins such a record with usbhid's quirks text to choose the output path.
 */
#include "device/linux/hidraw_enumeration.h"

#include "device/linux/udev_ptr.h"
#include "engine/hex_id.h"
#include "engine/text_format.h"

namespace brindle {

namespace {

// Accepts a null device: an interface without a hid parent gets empty texts and, through
// ParseHidId, no IDs.
std::string PropertyOf(udev_device* device, const char* key) {
  const char* value = device ? udev_device_get_property_value(device, key) : nullptr;
  return value ? value : "";
}

}  // namespace

std::string IdsText(const HidIds& ids) {
  return FormatText("%04X:%04X", ids.vendor, ids.product);
}

std::optional<HidIds> ParseHidId(std::string_view text) {
  const auto first = text.find(':');
  // A missing first colon carries npos into `second`, so one test catches both.
  const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto bus = ParseHexDigits<std::uint32_t>(text.substr(0, first));
  const auto vendor = ParseHexDigits<std::uint32_t>(text.substr(first + 1, second - first - 1));
  const auto product = ParseHexDigits<std::uint32_t>(text.substr(second + 1));
  if (!bus || !vendor || !product) return std::nullopt;
  // Checked before the casts, which would cut 0x11234 down to 0x1234 and let another device match.
  // "0003:00001234:0000ABCD" passes as 3, 0x1234 and 0xABCD.
  if (*bus > 0xFFFF || *vendor > 0xFFFF || *product > 0xFFFF) return std::nullopt;
  return HidIds{static_cast<std::uint16_t>(*bus), static_cast<std::uint16_t>(*vendor),
                static_cast<std::uint16_t>(*product)};
}

std::vector<HidrawInterface> ListHidrawInterfaces(EnumerationError* error,
                                                  const HidIdFilter& wanted) {
  *error = EnumerationError::None;
  std::vector<HidrawInterface> interfaces;
  UdevPtr context(udev_new());
  UdevEnumeratePtr enumerate(context ? udev_enumerate_new(context.get()) : nullptr);
  if (!enumerate) {
    *error = EnumerationError::OutOfMemory;
    return interfaces;
  }
  if (udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    *error = EnumerationError::ScanFailed;
    return interfaces;
  }
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    // The list entry's name is the device's syspath. The device may have vanished since the scan;
    // it then comes back null and is skipped below.
    UdevDevicePtr device(
        udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    const char* devnode = device ? udev_device_get_devnode(device.get()) : nullptr;
    if (!devnode) continue;
    // Owned by `device`; the hid parent carries the IDs whatever the bus (USB, Bluetooth, uhid).
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(device.get(), "hid", nullptr);
    auto ids = ParseHidId(PropertyOf(hid, "HID_ID"));
    // An interface without readable IDs is kept, filter or not, so callers that need a match must
    // check `ids` themselves.
    if (wanted && ids && !wanted(*ids)) continue;
    // Decided by the sysfs parents, not by the bus in HID_ID: uhid devices claim USB too.
    auto usb = ReadUsbPlacement(device.get());
    std::string serial = PropertyOf(hid, "HID_UNIQ");
    if (serial.empty() && usb) serial = usb->serial;
    interfaces.push_back(HidrawInterface{
        .devnode = devnode,
        .syspath = udev_device_get_syspath(device.get()),
        .ids = ids,
        .name = PropertyOf(hid, "HID_NAME"),
        .serial = std::move(serial),
        .usb = std::move(usb),
    });
  }
  return interfaces;
}

OutputPath OutputPathOf(const HidrawInterface& interface, std::string_view quirks_parameter) {
  bool quirk_set = false;
  // Without IDs no quirk can be looked up, and the USB placement alone decides.
  if (interface.ids) {
    const auto quirks =
        UsbhidQuirksFor(quirks_parameter, interface.ids->vendor, interface.ids->product);
    quirk_set = quirks && (*quirks & kQuirkNoOutputReportsOnInterruptEndpoint) != 0;
  }
  return DecideOutputPath(interface.usb, quirk_set);
}

}  // namespace brindle
