// The machine's own HID devices as the service sees them on every system: the listing that
// `list` shows, the inventory of a run, the window's finder and what is wrong with a path given
// to --device. Each system's folder (linux/, win32/) implements it once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/device_connection.h"
#include "engine/device_inventory.h"

namespace brindle {

// What tells the system's way of sending output reports (on Linux usbhid's quirks module
// parameter); empty where there is no such choice.
extern const char* const kOutputRulesSource;

struct ListedInterface {
  std::string node;                           // the path --device takes
  std::optional<std::string> vid_pid;         // as the system lists it; nothing when unknown
  std::optional<std::string> vid_pid_opened;  // the same, asked of the open device when unknown
  std::string serial;
  std::string port;  // the path --port takes
  std::optional<int> interface_number;
  std::string syspath;  // where the system keeps the device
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

// Every HID interface, each opened to see whether this user may use it: the only sure answer,
// since permissions and other programs' holds all count. `output_rules`: kOutputRulesSource or
// a stand-in for it.
DeviceListing ListSystemInterfaces(const std::string& output_rules);

// How the system's device list is named when it cannot be read ("the hidraw interfaces through
// libudev").
extern const char* const kSystemListName;

// What `list` says when the system has no HID interface at all: lines, each with its line end.
extern const char* const kNoInterfacesText;

struct SystemInventory {
  std::unique_ptr<DeviceInventory> devices;
  // How arrivals are heard: the events' source, else why devices are looked for on a timer.
  std::string arrivals;
  bool arrival_events = false;  // whether `arrivals` names a source of events
};

// The machine's devices; with `watch_arrivals` heard from the start, so that none is missed
// after the first listing. `diagnostics` hears what the devices say about failed calls.
SystemInventory OpenSystemInventory(DiagnosticSink diagnostics, bool watch_arrivals);

struct SystemFinderOptions {
  std::string only_device;     // only this path (as --device takes it)
  DiagnosticSink diagnostics;  // empty: standard error
  std::string serial;          // only interfaces with this serial number
  std::string port;            // only interfaces at this port (as --port takes it)
};

// A finder over every HID interface of the machine; it holds what it finds against other
// writers.
std::unique_ptr<DeviceFinder> MakeSystemFinder(SystemFinderOptions options);

// Why `path` names no HID interface ("a regular file, not a hidraw node"); empty when it does.
// A missing path is accepted only when it may appear later.
std::string DevicePathProblem(const std::string& path, bool may_be_missing);

// The one spelling of a --device path that the inventory's devices carry (a link resolved, the
// case made one).
std::string CanonicalDevicePath(const std::string& path);

// Whether the device `path` names is there now.
bool DevicePathPresent(const std::string& path);

}  // namespace brindle
