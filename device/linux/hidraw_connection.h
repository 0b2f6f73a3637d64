// A hidraw node held open: the DeviceLink operations as the kernel's HID report ioctls
// (Set_Report and Get_Report on the control channel), and its removal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "device/linux/removal_watch.h"
#include "device/linux/unique_fd.h"
#include "engine/device_connection.h"

namespace brindle {

// Whether a kernel of this release (as uname gives it) has HIDIOCSOUTPUT and HIDIOCGINPUT,
// which came with Linux 5.11. An unreadable release counts as new enough.
bool KernelHasReportIoctls(std::string_view release);

class HidrawConnection final : public DeviceConnection {
 public:
  // Takes ownership of `fd`, an open hidraw node. `kernel_release` empty: the running one.
  HidrawConnection(int fd, std::string devnode, std::string syspath, DiagnosticSink diagnostics,
                   const std::string& kernel_release = {});
  ~HidrawConnection() override;
  HidrawConnection(const HidrawConnection&) = delete;
  HidrawConnection& operator=(const HidrawConnection&) = delete;

  bool SendOutputReport(std::span<const std::uint8_t> report) override;
  bool ReadInputReport(std::span<std::uint8_t> buffer) override;
  std::optional<std::uint16_t> InputReportLength() override;

  // Safe from any thread, also from the removal handler and while another thread is inside
  // an ioctl: the descriptor is closed only once no ioctl and no watch uses it, so its number
  // cannot be reused under a running call.
  void Close() override;
  // Called once when the device goes away: a uevent, a hang-up, or ENODEV from an ioctl. If
  // it is already gone the handler runs at once.
  void SetRemovalHandler(std::function<void()> handler) override;
  std::string Description() const override { return devnode_; }
  DevicePlace Place() const override { return place_; }
  // Said by whoever found the node, before the connection is handed on.
  void SetPlace(DevicePlace place) { place_ = std::move(place); }

  // The last failure with its cause ("HIDIOCGINPUT on /dev/hidraw0: Input/output error").
  std::string LastError() const;
  const RemovalWatch& removal_watch() const { return *watch_; }

 private:
  // Runs `call` on the descriptor unless closed or gone; false on failure, with the cause
  // kept. `call` answers the ioctl's result and leaves errno set.
  bool Transfer(const char* what, const std::function<int(int)>& call);
  void Fail(const char* what, int error);
  void NotifyGone();
  void ReleaseDescriptorIfUnused();  // with mutex_ held

  const std::string devnode_;
  const std::string syspath_;
  const DiagnosticSink diagnostics_;
  const bool kernel_has_report_ioctls_;
  DevicePlace place_;

  mutable std::mutex mutex_;
  UniqueFd fd_;  // closed even when the watch cannot be set up
  int calls_in_progress_ = 0;
  bool closed_ = false;
  bool watch_stopped_ = false;
  bool gone_ = false;
  bool old_kernel_reported_ = false;
  std::string last_error_;
  std::function<void()> on_removed_;

  std::unique_ptr<RemovalWatch> watch_;  // last: it calls back into the members above
};

}  // namespace brindle
