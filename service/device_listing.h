// Every hidraw interface of the machine as `list` shows it: its IDs, where it sits, where its
// output reports go, and whether this user can open it, with what to do when not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/linux/usb_topology.h"

namespace brindle::service {

struct ListedInterface {
  std::string node;
  std::optional<std::string> vid_pid;         // as the system lists it; nothing when unknown
  std::optional<std::string> vid_pid_opened;  // the same, asked of the open node when unknown
  std::string serial;
  std::string port;
  std::optional<int> interface_number;
  std::string syspath;
  std::string name;
  std::string output_text;  // "control", "interrupt OUT", ...
  std::string output_name;  // "control", "interrupt_out", "unknown"
  bool openable = true;
  std::string access;                 // "read/write", or "no: the reason"
  std::string open_advice;            // what to fix when it cannot be opened; empty when nothing
  bool brindle = false;               // the default IDs
  std::string interrupt_out_warning;  // a Brindle device whose output reports go to an endpoint
};

struct DeviceListing {
  bool listed = false;  // false: the system could not list the interfaces
  std::vector<ListedInterface> interfaces;
};

// Lists them, trying to open each: the only sure answer, since permissions, ACLs and exclusive
// holders all count. `quirks_parameter` is usbhid's quirks module parameter, read to tell which
// way output reports go.
DeviceListing ListDevices(const std::string& quirks_parameter = kUsbhidQuirksParameter);

}  // namespace brindle::service
