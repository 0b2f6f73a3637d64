#include "device/removal_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace brindle {

namespace {

// A watch destroyed by its own handler cannot join its own thread. Its thread is kept here
// and joined by the next one parked, or at exit; it has nothing left to do but return.
void ParkFinishingThread(std::jthread thread) {
  static std::mutex mutex;
  static std::jthread parked;
  std::lock_guard lock(mutex);
  parked = std::move(thread);
}

}  // namespace

RemovalWatch::RemovalWatch(std::string syspath, std::string devnode, int fd,
                           std::function<void()> on_gone)
    : syspath_(std::move(syspath)),
      devnode_(std::move(devnode)),
      fd_(fd),
      on_gone_(std::move(on_gone)),
      udev_(udev_new()),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // With udevd running both sources report a removal; without it only the kernel's does.
  for (const char* source : {"udev", "kernel"}) {
    if (!udev_) break;
    UdevMonitorPtr monitor(udev_monitor_new_from_netlink(udev_.get(), source));
    if (!monitor) continue;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
      continue;
    }
    monitors_.push_back(std::move(monitor));
  }
  thread_ = std::jthread([this](std::stop_token token) { Run(std::move(token)); });
}

RemovalWatch::~RemovalWatch() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    ParkFinishingThread(std::move(thread_));
  } else if (thread_.joinable()) {
    thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

void RemovalWatch::Stop() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool RemovalWatch::IsOurRemoval(udev_device* device) const {
  const char* action = udev_device_get_action(device);
  if (!action || std::strcmp(action, "remove") != 0) return false;
  const char* syspath = udev_device_get_syspath(device);
  const char* devnode = udev_device_get_devnode(device);
  return (syspath && syspath_ == syspath) || (devnode && devnode_ == devnode);
}

void RemovalWatch::Run(const std::stop_token& token) {
  const int wake_fd = wake_fd_;
  std::stop_callback wake(token, [wake_fd] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_fd, &one, sizeof one);
  });

  std::vector<pollfd> fds;
  fds.push_back({wake_fd, POLLIN, 0});
  for (const auto& monitor : monitors_) {
    fds.push_back({udev_monitor_get_fd(monitor.get()), POLLIN, 0});
  }
  // No events asked for: only hang-up and error are reported, so queued input reports do not
  // wake the thread.
  if (fd_ >= 0) fds.push_back({fd_, 0, 0});

  while (!token.stop_requested()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (token.stop_requested()) return;
    bool gone = false;
    std::uint64_t events = 0;
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      if ((fds[1 + i].revents & POLLIN) == 0) continue;
      UdevDevicePtr device(udev_monitor_receive_device(monitors_[i].get()));
      if (!device) continue;
      ++events;
      gone = gone || IsOurRemoval(device.get());
    }
    if (fd_ >= 0) {
      pollfd& node = fds.back();
      if (node.revents & (POLLHUP | POLLERR)) gone = true;
      if (node.revents & POLLNVAL) node.fd = -1;  // not ours to watch any more
    }
    if (gone) {
      // The handler may destroy this watch: nothing of it is touched after the call.
      auto handler = std::move(on_gone_);
      if (handler && !token.stop_requested()) handler();
      return;
    }
    // Counted only once handled, so that a caller who sees the count knows the verdict.
    events_seen_ += events;
  }
}

}  // namespace brindle
