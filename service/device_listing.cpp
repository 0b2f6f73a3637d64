#include "service/device_listing.h"

#include "device/linux/hidraw_access.h"
#include "device/linux/hidraw_enumeration.h"
#include "device/linux/unique_fd.h"
#include "engine/device_connection.h"

namespace brindle::service {

namespace {

bool IsBrindle(const std::optional<HidIds>& ids) {
  return ids && ids->vendor == kDefaultVendorId && ids->product == kDefaultProductId;
}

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
  std::optional<HidIds> ids = interface.ids;
  const OpenedNode opened = OpenHidraw(interface.devnode);
  if (opened.fd >= 0) {
    const UniqueFd closer(opened.fd);
    if (!ids) ids = ReadHidrawIds(opened.fd);
  } else {
    listed.openable = false;
    listed.access = "no: " + ErrorText(opened.error);
    listed.open_advice = OpenFailureAdvice(interface.devnode, opened.error);
  }
  if (ids) listed.vid_pid_opened = IdsText(*ids);
  listed.brindle = IsBrindle(ids);
  if (listed.brindle && output == OutputPath::InterruptOut) {
    listed.interrupt_out_warning =
        InterruptOutWarning(interface.devnode, ids->vendor, ids->product);
  }
  return listed;
}

}  // namespace

DeviceListing ListDevices(const std::string& quirks_parameter) {
  EnumerationError error = EnumerationError::None;
  const auto interfaces = ListHidrawInterfaces(&error);
  DeviceListing listing;
  listing.listed = error == EnumerationError::None;
  if (!listing.listed) return listing;
  const std::string quirks = ReadUsbhidQuirksParameter(quirks_parameter);
  for (const auto& interface : interfaces)
    listing.interfaces.push_back(ListedOf(interface, quirks));
  return listing;
}

}  // namespace brindle::service
