/*
 * Keeps one HID device open, passes reports both ways and tells once when the device is gone. Both
 * report directions go through one transfer routine, which counts the calls in progress so that
 * closing can be asked for at any time while the handle outlives the last call. Removal may be
 * noticed by the watch, by the listing made at construction or by a failed call, and all three
 * meet in one place that acts only the first time. Callbacks run with the mutex released, so they
 * may call back in.
 */
#include "device/win32/hid_connection.h"

// The HID headers need the types of <windows.h> first, and C linkage.
// clang-format off
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <algorithm>
#include <utility>
#include <vector>

namespace brindle {

HidConnection::HidConnection(OwnedHandle handle, DeviceClaim claim, std::string path,
                             DevicePlace place, std::optional<HidReportLengths> lengths,
                             DiagnosticSink diagnostics)
    : path_(std::move(path)),
      folded_path_(FoldedPath(path_)),
      place_(std::move(place)),
      lengths_(lengths),
      diagnostics_(std::move(diagnostics)),
      handle_(std::move(handle)),
      claim_(std::move(claim)) {
  watch_ = std::make_unique<HidChangeWatch>([this](const std::string& changed, bool arrived) {
    if (!arrived && changed == folded_path_) NotifyGone();
  });
  if (!watch_->notified() && diagnostics_) {
    diagnostics_(DiagnosticKind::Detail, watch_->note() + " to notice " + path_ + " going");
  }
  // Gone before the watch began: nothing would tell.
  HidListError error = HidListError::None;
  const auto present = ListHidInterfaces(&error);
  const bool listed = std::any_of(present.begin(), present.end(), [this](const auto& entry) {
    return FoldedPath(entry.path) == folded_path_;
  });
  // A failed listing proves nothing, so only a complete one without the path counts as removal.
  if (error == HidListError::None && !listed) NotifyGone();
}

HidConnection::~HidConnection() {
  Close();
}

bool HidConnection::SendOutputReport(std::span<const std::uint8_t> report) {
  // The class driver takes exactly the declared length; a shorter report is padded with zeros.
  std::vector<std::uint8_t> buffer(report.begin(), report.end());
  // With a declared length of 65, a 9-byte report gains 56 zeros; a longer report is passed on
  // uncut.
  if (lengths_ && lengths_->output > buffer.size()) buffer.resize(lengths_->output, 0);
  return Transfer("HidD_SetOutputReport", [&buffer](HANDLE handle) {
    return HidD_SetOutputReport(handle, buffer.data(), static_cast<ULONG>(buffer.size())) != 0;
  });
}

bool HidConnection::ReadInputReport(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return false;
  std::vector<std::uint8_t> report(
      std::max<std::size_t>(buffer.size(), lengths_ ? lengths_->input : 0));
  // The first byte tells the driver which report ID is wanted. With 8 bytes asked and 65 declared,
  // the driver is offered 65 and the caller gets the first 8.
  report[0] = buffer[0];
  const bool ok = Transfer("HidD_GetInputReport", [&report](HANDLE handle) {
    return HidD_GetInputReport(handle, report.data(), static_cast<ULONG>(report.size())) != 0;
  });
  if (ok) std::copy_n(report.begin(), buffer.size(), buffer.begin());
  return ok;
}

std::optional<std::uint16_t> HidConnection::InputReportLength() {
  if (!lengths_ || lengths_->input == 0) return std::nullopt;
  return lengths_->input;
}

bool HidConnection::Transfer(const char* what, const std::function<bool(HANDLE)>& call) {
  HANDLE handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || gone_) {
      last_error_ = std::string(what) + " on " + path_ + ": " +
                    (closed_ ? "the connection is closed" : "the device is gone");
      return false;
    }
    ++calls_in_progress_;
    handle = handle_.get();
  }
  const bool ok = call(handle);
  // Read at once, before another system call can overwrite it.
  const DWORD error = ok ? 0 : GetLastError();
  bool gone = false;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    --calls_in_progress_;
    // If Close() ran during the call, the handle was left open for it and is released here by the
    // last one out.
    ReleaseHandleIfUnused();
    if (ok) return true;
    text = std::string(what) + " on " + path_ + ": " + WindowsErrorText(error);
    last_error_ = text;
    gone = error == ERROR_DEVICE_NOT_CONNECTED;
  }
  if (diagnostics_) diagnostics_(DiagnosticKind::Detail, text);
  if (gone) NotifyGone();
  return false;
}

void HidConnection::NotifyGone() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    handler = std::exchange(on_removed_, nullptr);
  }
  if (diagnostics_) diagnostics_(DiagnosticKind::Detail, path_ + " was removed");
  if (handler) handler();
}

void HidConnection::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    on_removed_ = nullptr;
    ReleaseHandleIfUnused();
  }
  // Stop() may join the watch thread, which may itself be waiting for the mutex in NotifyGone(),
  // so it must not be held here.
  if (watch_) watch_->Stop();
}

void HidConnection::SetRemovalHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_) {
      on_removed_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

std::string HidConnection::LastError() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void HidConnection::ReleaseHandleIfUnused() {
  if (closed_ && calls_in_progress_ == 0) {
    handle_.reset();
    claim_.Release();
  }
}

}  // namespace brindle
