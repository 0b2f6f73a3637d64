// Every HID interface of the machine as `list` shows it: its IDs, where it sits, where its
// output reports go, and whether this user can open it, with what to do when not.
#pragma once

#include <string>

#include "device/system_devices.h"

namespace brindle::service {

using brindle::DeviceListing;
using brindle::ListedInterface;

// Lists them, trying to open each: the only sure answer, since permissions, ACLs and exclusive
// holders all count. `output_rules` tells which way output reports go (on Linux usbhid's quirks
// module parameter).
DeviceListing ListDevices(const std::string& output_rules = kOutputRulesSource);

}  // namespace brindle::service
