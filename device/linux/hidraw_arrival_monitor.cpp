#include "device/linux/hidraw_arrival_monitor.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace brindle {

bool UdevdRunning(const std::string& control_socket) {
  // The socket file outlives a udevd that was stopped (`udevadm control --exit`, a crash), and
  // listening to a udevd that is gone would wait forever: only a listener counts.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return access(control_socket.c_str(), F_OK) == 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  control_socket.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool answered =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int error = errno;
  close(fd);
  // Not ours to connect to (the socket is root's) still means someone listens there.
  return answered || error == EACCES || error == EPERM;
}

HidrawArrivalMonitor::HidrawArrivalMonitor(UdevPtr context, UdevMonitorPtr monitor,
                                           std::string source_name)
    : context_(std::move(context)),
      monitor_(std::move(monitor)),
      source_name_(std::move(source_name)) {}

std::unique_ptr<HidrawArrivalMonitor> HidrawArrivalMonitor::Open(Source source,
                                                                 std::string* error) {
  if (source == Source::Automatic) source = UdevdRunning() ? Source::Udev : Source::Kernel;
  const char* name = source == Source::Udev ? "udev" : "kernel";
  UdevPtr context(udev_new());
  UdevMonitorPtr monitor(context ? udev_monitor_new_from_netlink(context.get(), name) : nullptr);
  if (!monitor) {
    if (error) *error = std::string("cannot create a ") + name + " monitor through libudev";
    return nullptr;
  }
  int result = udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr);
  if (result >= 0) result = udev_monitor_enable_receiving(monitor.get());
  if (result < 0) {
    if (error) {
      *error = std::string("cannot listen to ") + name + " events: " + std::strerror(-result);
    }
    return nullptr;
  }
  return std::unique_ptr<HidrawArrivalMonitor>(
      new HidrawArrivalMonitor(std::move(context), std::move(monitor), name));
}

bool HidrawArrivalMonitor::Drain(bool removals_count) {
  bool changed = false;
  // The monitor's socket is non-blocking: nothing more to take answers null.
  while (UdevDevicePtr device{udev_monitor_receive_device(monitor_.get())}) {
    const char* action = udev_device_get_action(device.get());
    const std::string_view what = action ? action : "";
    if (what == "add" || (removals_count && what == "remove")) changed = true;
  }
  return changed;
}

bool HidrawArrivalMonitor::WaitForArrival(std::chrono::milliseconds timeout) {
  return Wait(timeout, false);
}

bool HidrawArrivalMonitor::WaitForChange(std::chrono::milliseconds timeout) {
  return Wait(timeout, true);
}

bool HidrawArrivalMonitor::Wait(std::chrono::milliseconds timeout, bool removals_count) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{udev_monitor_get_fd(monitor_.get()), POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // A broken monitor wakes no more: sit out the wait rather than spin.
      poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      return false;
    }
    if (ready > 0 && Drain(removals_count)) return true;
  }
}

}  // namespace brindle
