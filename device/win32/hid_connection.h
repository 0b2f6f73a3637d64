// One HID interface held open: output reports by HidD_SetOutputReport and status by
// HidD_GetInputReport (both on the control pipe), and its removal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/win32/hid_change_watch.h"
#include "device/win32/hid_system.h"
#include "engine/device_connection.h"

namespace brindle {

class HidConnection final : public DeviceConnection {
 public:
  // Takes `handle`, opened for reading and writing, and the claim that keeps the tool's other
  // programs off the device. `place`: the serial number and port it was found with.
  HidConnection(OwnedHandle handle, DeviceClaim claim, std::string path, DevicePlace place,
                std::optional<HidReportLengths> lengths, DiagnosticSink diagnostics);
  ~HidConnection() override;
  HidConnection(const HidConnection&) = delete;
  HidConnection& operator=(const HidConnection&) = delete;

  bool SendOutputReport(std::span<const std::uint8_t> report) override;
  bool ReadInputReport(std::span<std::uint8_t> buffer) override;
  std::optional<std::uint16_t> InputReportLength() override;

  // Safe from any thread, also from the removal handler and while another thread is inside a
  // report call: the handle is closed only once no call uses it.
  void Close() override;
  // Called once when the device goes away: a notification, or ERROR_DEVICE_NOT_CONNECTED from a
  // report call. If it is already gone the handler runs at once.
  void SetRemovalHandler(std::function<void()> handler) override;
  std::string Description() const override { return path_; }
  DevicePlace Place() const override { return place_; }

  // The last failure with its cause ("HidD_GetInputReport on \\?\hid#...: The parameter is
  // incorrect.").
  std::string LastError() const;

 private:
  // Runs `call` on the handle unless closed or gone; false on failure, with the cause kept.
  bool Transfer(const char* what, const std::function<bool(HANDLE)>& call);
  void NotifyGone();
  void ReleaseHandleIfUnused();  // with mutex_ held

  const std::string path_;
  const std::string folded_path_;
  const DevicePlace place_;
  const std::optional<HidReportLengths> lengths_;
  const DiagnosticSink diagnostics_;

  mutable std::mutex mutex_;
  OwnedHandle handle_;
  DeviceClaim claim_;
  int calls_in_progress_ = 0;
  bool closed_ = false;
  bool gone_ = false;
  std::string last_error_;
  std::function<void()> on_removed_;

  std::unique_ptr<HidChangeWatch> watch_{};  // last: it calls back into the members above
};

}  // namespace brindle
