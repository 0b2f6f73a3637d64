#include "cli/list_command.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/render/json_events.h"
#include "device/hidraw_access.h"
#include "device/hidraw_enumeration.h"
#include "engine/device_connection.h"

namespace brindle::cli {

namespace {

struct Row {
  std::string node;
  std::string ids;
  std::string access;
  std::string serial;
  std::string port;
  std::string interface;
  std::string output;
  std::string name;
  std::vector<std::string> advice;  // for a Brindle device: lines that say what to fix
};

std::string OrDash(const std::string& text) {
  return text.empty() ? "-" : text;
}

std::string IdsOrUnknown(const std::optional<HidIds>& ids) {
  return ids ? IdsText(*ids) : "????:????";
}

}  // namespace

int RunList(std::FILE* out, const std::string& quirks_parameter) {
  EnumerationError error;
  const auto interfaces = ListHidrawInterfaces(&error);
  if (error != EnumerationError::None) {
    std::fprintf(stderr, "brindleiap-cli: cannot list the hidraw interfaces through libudev\n");
    return kExitDeviceNotFound;
  }
  if (interfaces.empty()) {
    std::fprintf(out,
                 "No hidraw interfaces.\n"
                 "Plug the device in and check that 'lsusb' shows it; if it does, the usbhid\n"
                 "driver has not taken it (see 'dmesg'). A device that shows here but cannot be\n"
                 "opened needs the access rule: see DEVICE ACCESS in brindleiap-cli(1).\n");
    return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
  }

  const std::string quirks = ReadUsbhidQuirksParameter(quirks_parameter);
  std::vector<Row> rows;
  for (const auto& interface : interfaces) {
    const OutputPath output = OutputPathOf(interface, quirks);
    Row row{.node = interface.devnode,
            .ids = {},
            .access = "read/write",
            .serial = OrDash(interface.serial),
            .port = OrDash(interface.usb ? interface.usb->port : ""),
            .interface = interface.usb && interface.usb->interface_number >= 0
                             ? std::to_string(interface.usb->interface_number)
                             : "-",
            .output = OutputPathText(output),
            .name = interface.name,
            .advice = {}};
    auto ids = interface.ids;
    // A trial open is the only sure answer: permissions, ACLs and exclusive holders all count.
    const OpenedNode opened = OpenHidraw(interface.devnode);
    if (opened.fd >= 0) {
      if (!ids) ids = ReadHidrawIds(opened.fd);
      close(opened.fd);
    } else {
      row.access = "no: " + ErrorText(opened.error);
      if (ids && ids->vendor == kDefaultVendorId && ids->product == kDefaultProductId) {
        const std::string advice = OpenFailureAdvice(interface.devnode, opened.error);
        if (!advice.empty()) row.advice.push_back(interface.devnode + ": " + advice);
      }
    }
    if (ids && ids->vendor == kDefaultVendorId && ids->product == kDefaultProductId &&
        output == OutputPath::InterruptOut) {
      row.advice.push_back(InterruptOutWarning(interface.devnode, ids->vendor, ids->product));
    }
    row.ids = IdsOrUnknown(ids);
    rows.push_back(std::move(row));
  }

  const Row header{.node = "NODE",
                   .ids = "VID:PID",
                   .access = "ACCESS",
                   .serial = "SERIAL",
                   .port = "PORT",
                   .interface = "IF",
                   .output = "OUTPUT",
                   .name = "NAME",
                   .advice = {}};
  std::size_t widths[7] = {};
  const auto columns = [](const Row& row) {
    return std::array<const std::string*, 7>{&row.node, &row.ids,       &row.access, &row.serial,
                                             &row.port, &row.interface, &row.output};
  };
  for (std::size_t i = 0; i < 7; ++i) widths[i] = columns(header)[i]->size();
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < 7; ++i) widths[i] = std::max(widths[i], columns(row)[i]->size());
  }
  const auto print = [&](const Row& row) {
    for (std::size_t i = 0; i < 7; ++i) {
      std::fprintf(out, "%-*s  ", static_cast<int>(widths[i]), columns(row)[i]->c_str());
    }
    std::fprintf(out, "%s\n", row.name.c_str());
  };
  print(header);
  for (const auto& row : rows) print(row);
  for (const auto& row : rows) {
    for (const auto& advice : row.advice) {
      std::fprintf(out, "%s\n", advice.c_str());
    }
  }
  return FlushedWithoutError(out) ? kExitPass : kExitOutputFailed;
}

using Json = nlohmann::ordered_json;

int RunListJson(std::FILE* out, const std::string& quirks_parameter) {
  EnumerationError error = EnumerationError::None;
  const auto interfaces = ListHidrawInterfaces(&error);
  if (error != EnumerationError::None) {
    std::fprintf(stderr, "brindleiap-cli: cannot list the hidraw interfaces through libudev\n");
    return kExitDeviceNotFound;
  }
  JsonLines lines(out);
  const std::string quirks = ReadUsbhidQuirksParameter(quirks_parameter);
  for (const auto& interface : interfaces) {
    Json event = {{"event", "device"},
                  {"device", interface.devnode},
                  {"vid_pid", interface.ids ? Json(IdsText(*interface.ids)) : Json(nullptr)},
                  {"serial", interface.serial},
                  {"port", interface.usb ? interface.usb->port : std::string()},
                  {"interface", interface.usb && interface.usb->interface_number >= 0
                                    ? Json(interface.usb->interface_number)
                                    : Json(nullptr)},
                  {"syspath", interface.syspath},
                  {"name", interface.name},
                  {"output", OutputPathName(OutputPathOf(interface, quirks))},
                  {"access", "read/write"}};
    // A trial open is the only sure answer: permissions, ACLs and exclusive holders all count.
    const OpenedNode opened = OpenHidraw(interface.devnode);
    if (opened.fd >= 0) {
      close(opened.fd);
    } else {
      event["access"] = "no: " + ErrorText(opened.error);
      const std::string advice = OpenFailureAdvice(interface.devnode, opened.error);
      if (!advice.empty()) event["advice"] = advice;
    }
    lines.Write(event);
  }
  return lines.ok() ? kExitPass : kExitOutputFailed;
}

}  // namespace brindle::cli
