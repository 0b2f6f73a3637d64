// Downloads into real devices: which node, and how long to wait for one to appear.
#pragma once

#include <chrono>
#include <string>

#include "cli/download_command.h"
#include "device/device_finder.h"
#include "engine/job_sinks.h"

namespace brindle::cli {

struct HardwareOptions {
  std::string device;  // "/dev/hidrawN", or empty for the first match
  int wait_seconds = 0;
};

// `download` through the hidraw link; answers an exit code.
int RunOnHardware(const DownloadOptions& download, const HardwareOptions& hardware);

// Searches again and again until a device appears or the wait is over; only the last search
// logs its lines.
class WaitingFinder final : public DeviceFinder {
 public:
  WaitingFinder(DeviceFinder& inner, std::chrono::milliseconds wait, JobClock& clock)
      : inner_(inner), wait_(wait), clock_(clock) {}

  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                         StatusLog& log) override;

 private:
  DeviceFinder& inner_;
  std::chrono::milliseconds wait_;
  JobClock& clock_;
};

}  // namespace brindle::cli
