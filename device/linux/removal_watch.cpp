#include "device/linux/removal_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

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

// Without a wake-up descriptor nothing interrupts poll() for Stop(): the thread then looks
// at its stop request this often instead.
constexpr std::chrono::milliseconds kStopCheckInterval{100};

}  // namespace

RemovalWatchSystem RemovalWatchSystem::Real() {
  return {
      .open_wake_fd = [] { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); },
      .start_thread =
          [](std::function<void(std::stop_token)> body) { return std::jthread(std::move(body)); },
      .listen_for_uevents = true};
}

RemovalWatch::RemovalWatch(std::string syspath, std::string devnode, int fd,
                           std::function<void()> on_gone, const RemovalWatchSystem& system)
    : syspath_(std::move(syspath)),
      devnode_(std::move(devnode)),
      fd_(fd),
      on_gone_(std::move(on_gone)),
      udev_(system.listen_for_uevents ? udev_new() : nullptr),
      wake_fd_(system.open_wake_fd()) {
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
  try {
    thread_ = system.start_thread([this](const std::stop_token& token) { Run(token); });
    watching_ = true;
  } catch (const std::system_error&) {
    // Out of threads: the link still notices a removal through its failing calls. Nothing
    // is kept open for a watch that will never run.
    monitors_.clear();
    udev_.reset();
    wake_fd_.reset();
  }
}

RemovalWatch::~RemovalWatch() {
  thread_.request_stop();
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    ParkFinishingThread(std::move(thread_));
  } else if (thread_.joinable()) {
    thread_.join();
  }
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
  // The descriptor stays open until the thread has been joined (or parked after its handler).
  const int wake_fd = wake_fd_.get();
  std::stop_callback wake(token, [wake_fd] {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_fd, &one, sizeof one);
  });
  const int timeout = wake_fd >= 0 ? -1 : static_cast<int>(kStopCheckInterval.count());

  std::vector<pollfd> fds;
  fds.push_back({wake_fd, POLLIN, 0});  // poll() skips a negative descriptor
  for (const auto& monitor : monitors_) {
    fds.push_back({udev_monitor_get_fd(monitor.get()), POLLIN, 0});
  }
  // No events asked for: only hang-up and error are reported, so queued input reports do not
  // wake the thread.
  if (fd_ >= 0) fds.push_back({fd_, 0, 0});

  while (!token.stop_requested()) {
    if (poll(fds.data(), fds.size(), timeout) < 0) {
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
