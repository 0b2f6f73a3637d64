// Waiting for a hidraw interface to appear, woken by uevents instead of searching on a timer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "device/linux/udev_ptr.h"

namespace brindle {

// A libudev monitor of hidraw "add" and "remove" events. Its events are queued from the moment it
// is opened, so a search made after opening it cannot miss a device that arrives meanwhile.
class HidrawArrivalMonitor final {
 public:
  enum class Source {
    Automatic,  // udevd's events when it runs (the rule is applied by then), else the kernel's
    Udev,
    Kernel,
  };

  // Nothing, with `error` set, when libudev cannot make the monitor.
  static std::unique_ptr<HidrawArrivalMonitor> Open(Source source, std::string* error);

  // True when an interface was added within `timeout`; false when the time ran out.
  bool WaitForArrival(std::chrono::milliseconds timeout);
  // True when an interface was added or removed within `timeout`.
  bool WaitForChange(std::chrono::milliseconds timeout);

  // "udev" or "kernel".
  const std::string& source_name() const { return source_name_; }

 private:
  HidrawArrivalMonitor(UdevPtr context, UdevMonitorPtr monitor, std::string source_name);
  bool Wait(std::chrono::milliseconds timeout, bool removals_count);
  // Takes every queued event; true when one of them adds (or, when they count, removes) an
  // interface.
  bool Drain(bool removals_count);

  UdevPtr context_;
  UdevMonitorPtr monitor_;
  std::string source_name_;
};

// Whether udevd runs: something listens on the control socket it creates at start.
bool UdevdRunning(const std::string& control_socket = "/run/udev/control");

}  // namespace brindle
