// Downloads into real devices: which node, and how long to wait for one to appear.
#pragma once

#include <chrono>
#include <string>

#include "cli/download_command.h"
#include "engine/device_connection.h"
#include "device/hidraw_arrival_monitor.h"
#include "engine/job_sinks.h"

namespace brindle::cli {

struct HardwareOptions {
  std::string device;  // "/dev/hidrawN", or empty for the first match
  int wait_seconds = 0;
  std::string serial;  // only a device with this serial number
  std::string port;    // only a device on this USB port ("1-2.3")
};

// `download` through the hidraw link; answers an exit code.
int RunOnHardware(const DownloadOptions& download, const HardwareOptions& hardware);

// Searches at once, then again each time `arrivals` reports a new interface, until a device
// is found or the wait is over; only the last search logs its lines. Without `arrivals`
// (no monitor could be made) it searches once.
class WaitingFinder final : public DeviceFinder {
 public:
  WaitingFinder(DeviceFinder& inner, std::chrono::milliseconds wait, JobClock& clock,
                ArrivalWaiter* arrivals)
      : inner_(inner), wait_(wait), clock_(clock), arrivals_(arrivals) {}

  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                         StatusLog& log) override;

 private:
  DeviceFinder& inner_;
  std::chrono::milliseconds wait_;
  JobClock& clock_;
  ArrivalWaiter* arrivals_;
};

}  // namespace brindle::cli
