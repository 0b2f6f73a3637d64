#include "device/linux/hid_device_finder.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <vector>

#include "device/linux/hidraw_access.h"
#include "device/linux/hidraw_enumeration.h"
#include "engine/text_format.h"

namespace brindle {

namespace {

void WriteToStderr(DiagnosticKind, std::string_view text) {
  std::fprintf(stderr, "brindleiap: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::string IdsOrUnknown(const std::optional<HidIds>& ids) {
  return ids ? IdsText(*ids) : "unknown IDs";
}

// How the user narrowed the search, for the messages: "serial number X, USB port 1-2".
std::string SelectionText(const HidDeviceFinderOptions& options) {
  std::string text;
  const auto add = [&text](const std::string& part) { text += text.empty() ? part : ", " + part; };
  if (!options.only_node.empty()) add(options.only_node);
  if (!options.serial.empty()) add("serial number " + options.serial);
  if (!options.port.empty()) add("USB port " + options.port);
  return text;
}

std::string BusyNotice(const std::string& devnode) {
  return devnode +
         " is in use by another program (another download, station or window holds it); "
         "finish or close that one first";
}

bool Selected(const HidDeviceFinderOptions& options, const HidrawInterface& interface) {
  if (!options.only_node.empty() && interface.devnode != options.only_node) return false;
  // The path names this plug-in alone: another board on the same node has another path.
  if (!options.syspath.empty()) return interface.syspath == options.syspath;
  if (!options.serial.empty() && interface.serial != options.serial) return false;
  if (!options.port.empty() && (!interface.usb || interface.usb->port != options.port)) {
    return false;
  }
  return true;
}

}  // namespace

CHidDeviceFinder::CHidDeviceFinder(HidDeviceFinderOptions options) : options_(std::move(options)) {
  if (!options_.diagnostics) options_.diagnostics = WriteToStderr;
}

std::shared_ptr<DeviceConnection> CHidDeviceFinder::Find(std::uint32_t vendor_id,
                                                         std::uint32_t product_id, StatusLog& log) {
  const bool selective = !SelectionText(options_).empty();
  // A selection (node, serial, port) is explained whatever the IDs of what it names.
  const HidIdFilter candidate = [&](const HidIds& ids) {
    return selective || (ids.vendor == vendor_id && ids.product == product_id);
  };
  EnumerationError error;
  const auto interfaces = ListHidrawInterfaces(&error, candidate);
  if (error == EnumerationError::OutOfMemory) {
    log.Append("allocate memory fail\r\n");
    return nullptr;
  }
  if (error == EnumerationError::ScanFailed) {
    log.Append("SetupDiGetDeviceInterfaceDetail fail\r\n");
    return nullptr;
  }

  const auto matches = [&](const std::optional<HidIds>& ids) {
    return ids && ids->vendor == vendor_id && ids->product == product_id;
  };
  // Said only when the search fails: a matching interface that could not be opened.
  last_find_busy_ = false;
  std::vector<std::string> unopened;
  // Likewise: a matching interface that another program holds. When the search finds another
  // device, there is nothing for the user to close.
  std::vector<std::string> busy;
  const std::string selection = SelectionText(options_);
  bool node_listed = false;
  std::optional<HidIds> node_ids;

  for (const auto& interface : interfaces) {
    if (!Selected(options_, interface)) continue;
    node_listed = true;
    // Only candidates are opened: an open costs (usbhid waits about 50 ms in it) and disturbs
    // devices that are not ours. sysfs gives the IDs of nearly every interface; one without
    // them, or one named on purpose, is opened and asked. The IDs are checked again once open.
    if (!selective && interface.ids && !matches(interface.ids)) continue;
    const OpenedNode node = OpenHidraw(interface.devnode);
    if (node.fd < 0) {
      // A node named on purpose is worth explaining whatever its IDs.
      if (matches(interface.ids) || selective) {
        unopened.push_back(
            FormatText("ERROR: Cannot open %s (%s): %s\r\n", interface.devnode.c_str(),
                       IdsOrUnknown(interface.ids).c_str(), ErrorText(node.error).c_str()));
        const std::string advice = OpenFailureAdvice(interface.devnode, node.error);
        if (!advice.empty()) unopened.push_back(advice + "\r\n");
      }
      continue;
    }
    const auto ids = ReadHidrawIds(node.fd);
    if (matches(ids)) {
      const NodeLockResult lock = LockHidraw(node.fd);
      if (lock.lock == NodeLock::Busy) {
        busy.push_back(interface.devnode);
        close(node.fd);
        continue;
      }
      if (lock.lock == NodeLock::NotTaken) {
        options_.diagnostics(DiagnosticKind::Detail,
                             FormatText("flock on %s: %s; using it without the lock",
                                        interface.devnode.c_str(), ErrorText(lock.error).c_str()));
      }
      const OutputPath path =
          OutputPathOf(interface, ReadUsbhidQuirksParameter(options_.quirks_parameter));
      if (path == OutputPath::InterruptOut) {
        options_.diagnostics(DiagnosticKind::Notice,
                             InterruptOutWarning(interface.devnode, ids->vendor, ids->product));
      }
      try {
        auto connection = std::make_shared<HidrawConnection>(
            node.fd, interface.devnode, interface.syspath, options_.diagnostics);
        connection->SetPlace({.serial = interface.serial,
                              .port = interface.usb ? interface.usb->port : std::string()});
        for (const auto& other : busy) {
          options_.diagnostics(DiagnosticKind::Detail,
                               "passed over " + other + ": in use by another program");
        }
        return connection;
      } catch (const std::exception& e) {
        // No memory, or no thread for the removal watch: the node is not held after all.
        close(node.fd);
        log.Append(
            FormatText("ERROR: Cannot hold %s open: %s\r\n", interface.devnode.c_str(), e.what()));
        return nullptr;
      }
    }
    node_ids = ids ? ids : interface.ids;
    close(node.fd);
  }

  for (const auto& line : unopened) log.Append(line);
  last_find_busy_ = !busy.empty();
  for (const auto& devnode : busy) options_.diagnostics(DiagnosticKind::Busy, BusyNotice(devnode));
  // A node alone is named as such; a serial number or port names the device behind it.
  const bool node_alone = selection == options_.only_node;
  if (selective && !node_listed) {
    log.Append(node_alone ? FormatText("ERROR: %s is not a hidraw interface\r\n", selection.c_str())
                          : FormatText("ERROR: no hidraw interface has %s\r\n", selection.c_str()));
  } else if (selective && unopened.empty() && busy.empty()) {
    const std::string ids = IdsOrUnknown(node_ids);
    log.Append(node_alone ? FormatText("ERROR: %s is %s\r\n", selection.c_str(), ids.c_str())
                          : FormatText("ERROR: the device with %s is %s\r\n", selection.c_str(),
                                       ids.c_str()));
  }
  log.Append("Enum device over\r\n");
  return nullptr;
}

}  // namespace brindle
