/*
 * Runs the HID report ioctls on one hidraw descriptor and settles when that descriptor may be
 * closed and who hears of a removal. Transfer counts a call in under the mutex, runs the ioctl
 * unlocked, then counts it out. Fail keeps the error text, tells the diagnostics and judges
 * whether the error means the device has gone. NotifyGone is reached from the watch's thread or
 * from a failing call, and the first to arrive takes the handler. Diagnostics and handlers run
 * with the mutex released, so they may call back into the connection.
 */
#include "device/linux/hidraw_connection.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "device/linux/hidraw_access.h"
#include "device/linux/report_descriptor.h"

// Linux 5.11 added these; older headers lack them, the kernel then answers EINVAL.
#ifndef HIDIOCSOUTPUT
#define HIDIOCSOUTPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0B, len)
#endif
#ifndef HIDIOCGINPUT
#define HIDIOCGINPUT(len) _IOC(_IOC_WRITE | _IOC_READ, 'H', 0x0A, len)
#endif

namespace brindle {

namespace {

// The ioctl number holds the buffer length in 14 bits.
constexpr std::size_t kMaxIoctlLength = (1U << _IOC_SIZEBITS) - 1;

// When uname fails the text is empty, which KernelHasReportIoctls takes as new enough.
std::string RunningKernelRelease() {
  utsname names{};
  return uname(&names) == 0 ? names.release : "";
}

}  // namespace

// Compares numbers, since as text "5.4" would sort after "5.11". "5.4.0-generic" gives 5 and 4, so
// false; "6.1" passes on its major alone; "5" has no dot and counts as unreadable, so true.
// from_chars stops at the first non-digit, so a suffix does no harm.
bool KernelHasReportIoctls(std::string_view release) {
  unsigned major = 0;
  unsigned minor = 0;
  const char* end = release.data() + release.size();
  auto [after_major, major_error] = std::from_chars(release.data(), end, major);
  if (major_error != std::errc() || after_major == end || *after_major != '.') return true;
  auto [after_minor, minor_error] = std::from_chars(after_major + 1, end, minor);
  if (minor_error != std::errc()) return true;
  return major > 5 || (major == 5 && minor >= 11);
}

HidrawConnection::HidrawConnection(int fd, std::string devnode, std::string syspath,
                                   DiagnosticSink diagnostics, const std::string& kernel_release)
    : devnode_(std::move(devnode)),
      syspath_(std::move(syspath)),
      diagnostics_(std::move(diagnostics)),
      kernel_has_report_ioctls_(
          KernelHasReportIoctls(kernel_release.empty() ? RunningKernelRelease() : kernel_release)),
      fd_(fd) {
  // The watch's thread may call NotifyGone before this constructor returns, so the members it uses
  // must be ready by now. A removal that early finds no handler; gone_ remembers it for
  // SetRemovalHandler.
  watch_ = std::make_unique<RemovalWatch>(syspath_, devnode_, fd_.get(), [this] { NotifyGone(); });
}

HidrawConnection::~HidrawConnection() {
  Close();
  // Destroyed here, while the mutex and strings its callback uses still exist.
  watch_.reset();
}

bool HidrawConnection::SendOutputReport(std::span<const std::uint8_t> report) {
  if (report.empty() || report.size() > kMaxIoctlLength) {
    // Refused before the ioctl number is built: a length above 16383 would spill out of its 14
    // bits into the neighbouring fields.
    Fail("HIDIOCSOUTPUT", EINVAL);
    return false;
  }
  return Transfer("HIDIOCSOUTPUT", [report](int fd) {
    // The kernel only reads the buffer; the ioctl is declared read-write.
    return ioctl(fd, HIDIOCSOUTPUT(report.size()), const_cast<std::uint8_t*>(report.data()));
  });
}

bool HidrawConnection::ReadInputReport(std::span<std::uint8_t> buffer) {
  if (buffer.empty() || buffer.size() > kMaxIoctlLength) {
    Fail("HIDIOCGINPUT", EINVAL);
    return false;
  }
  // Byte 0 already holds the wanted report ID; the kernel overwrites the buffer with the report.
  return Transfer("HIDIOCGINPUT", [buffer](int fd) {
    return ioctl(fd, HIDIOCGINPUT(buffer.size()), buffer.data());
  });
}

std::optional<std::uint16_t> HidrawConnection::InputReportLength() {
  int size = 0;
  if (!Transfer("HIDIOCGRDESCSIZE",
                [&size](int fd) { return ioctl(fd, HIDIOCGRDESCSIZE, &size); })) {
    return std::nullopt;
  }
  hidraw_report_descriptor descriptor{};
  // HIDIOCGRDESC reads this field to learn how many bytes to copy, so it is set before the call.
  // The clamp keeps the span below inside descriptor.value.
  descriptor.size = static_cast<std::uint32_t>(std::clamp(size, 0, HID_MAX_DESCRIPTOR_SIZE));
  if (!Transfer("HIDIOCGRDESC",
                [&descriptor](int fd) { return ioctl(fd, HIDIOCGRDESC, &descriptor); })) {
    return std::nullopt;
  }
  const auto lengths = ParseReportLengths(std::span(descriptor.value, descriptor.size));
  if (!lengths) {
    const std::string text = "the report descriptor of " + devnode_ + " is malformed";
    {
      std::lock_guard lock(mutex_);
      last_error_ = text;
    }
    if (diagnostics_) diagnostics_(DiagnosticKind::Detail, text);
    return std::nullopt;
  }
  return lengths->input;
}

bool HidrawConnection::Transfer(const char* what, const std::function<int(int)>& call) {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || gone_) {
      last_error_ = std::string(what) + " on " + devnode_ + ": " +
                    (closed_ ? "the connection is closed" : "the device is gone");
      return false;
    }
    // Counted under the same lock that checked closed_: a Close from here on leaves the descriptor
    // open until this call is counted out.
    ++calls_in_progress_;
    fd = fd_.get();
  }
  int result;
  int error;
  do {
    result = call(fd);
    // Saved at once, because the locking and closing below may overwrite errno.
    error = errno;
  } while (result < 0 && error == EINTR);
  bool closed_meanwhile;
  {
    std::lock_guard lock(mutex_);
    --calls_in_progress_;
    closed_meanwhile = closed_;
    // If Close came during the ioctl and has stopped the watch, the last call out closes the
    // descriptor here.
    ReleaseDescriptorIfUnused();
  }
  if (result >= 0 && !closed_meanwhile) return true;
  // The ioctl worked, but Close overtook it: the caller gets a failure, without a diagnostic.
  if (result >= 0) {
    std::lock_guard lock(mutex_);
    last_error_ = std::string(what) + " on " + devnode_ + ": the connection was closed";
    return false;
  }
  Fail(what, error);
  return false;
}

void HidrawConnection::Fail(const char* what, int error) {
  const std::string text = std::string(what) + " on " + devnode_ + ": " + ErrorText(error);
  const bool report_ioctl =
      what == std::string_view("HIDIOCSOUTPUT") || what == std::string_view("HIDIOCGINPUT");
  bool tell_old_kernel = false;
  {
    std::lock_guard lock(mutex_);
    last_error_ = text;
    // EINVAL has other causes too, so the kernel release decides whether to blame the kernel. On
    // 5.4 the notice is given once per connection; on 5.15 only the detail line appears.
    if (report_ioctl && (error == EINVAL || error == ENOTTY) && !kernel_has_report_ioctls_ &&
        !old_kernel_reported_) {
      old_kernel_reported_ = true;
      tell_old_kernel = true;
    }
  }
  if (diagnostics_) {
    diagnostics_(DiagnosticKind::Detail, text);
    if (tell_old_kernel) {
      diagnostics_(DiagnosticKind::Notice,
                   "ERROR: this kernel lacks the HID report ioctls (needs Linux 5.11 or later)");
    }
  }
  // A call in progress at unplugging fails with EIO (uhid) or EPROTO (usbhid), later ones with
  // ENODEV. EIO and EPROTO alone can also be a device that did not answer, so they count only
  // once the interface has left sysfs.
  if (error == ENODEV ||
      ((error == EIO || error == EPROTO) && access(syspath_.c_str(), F_OK) != 0)) {
    NotifyGone();
  }
}

void HidrawConnection::NotifyGone() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (gone_ || closed_) return;
    gone_ = true;
    handler = std::move(on_removed_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    on_removed_ = nullptr;
  }
  if (diagnostics_) diagnostics_(DiagnosticKind::Detail, devnode_ + " was removed");
  if (handler) handler();
}

void HidrawConnection::SetRemovalHandler(std::function<void()> handler) {
  {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    if (!gone_) {
      std::swap(on_removed_, handler);
      lock.unlock();
      return;  // the one replaced is destroyed outside the lock
    }
  }
  // Reached only when the device is already gone: NotifyGone has passed and will not call this
  // handler, so it runs on the caller's thread.
  if (handler) handler();
}

void HidrawConnection::Close() {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped = std::move(on_removed_);
    on_removed_ = nullptr;
  }
  // Called without the mutex: Stop joins the watch's thread, which may be waiting for that mutex
  // in NotifyGone, and holding it would deadlock.
  watch_->Stop();
  std::lock_guard lock(mutex_);
  watch_stopped_ = true;
  ReleaseDescriptorIfUnused();
}

std::string HidrawConnection::LastError() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

// Called by both Close and Transfer, whichever finishes last. With one ioctl running, Close finds
// a count of 1 and leaves the descriptor open; Transfer then brings the count to 0 and closes it.
void HidrawConnection::ReleaseDescriptorIfUnused() {
  if (!closed_ || !watch_stopped_ || calls_in_progress_ > 0) return;
  fd_.reset();
}

}  // namespace brindle
