// Notices that one hidraw interface went away: its "remove" uevent (from udevd, or straight
// from the kernel where no udev daemon runs) or a hang-up on its open file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "device/linux/udev_ptr.h"
#include "device/linux/unique_fd.h"

namespace brindle {

// What the watch takes from the system. Tests replace parts of it to see the watch cope
// when they fail.
struct RemovalWatchSystem {
  // A descriptor that turns readable when written to (an eventfd), to wake the thread for
  // Stop(); -1 when none can be had.
  std::function<int()> open_wake_fd;
  // Starts the watch thread; throws std::system_error when it cannot, as std::jthread does.
  std::function<std::jthread(std::function<void(std::stop_token)>)> start_thread;
  // Whether to listen for udev and kernel uevents, or only for a hang-up of the descriptor.
  bool listen_for_uevents = true;

  static RemovalWatchSystem Real();
};

class RemovalWatch {
 public:
  // Starts watching at once, so that no removal after the constructor returns is missed.
  // `fd` (may be -1) must stay open until Stop() has returned. `on_gone` runs at most once,
  // on the watch thread, and only for this interface's removal. When no thread can be started
  // the watch holds nothing and notices nothing (see watching()).
  RemovalWatch(std::string syspath, std::string devnode, int fd, std::function<void()> on_gone,
               const RemovalWatchSystem& system = RemovalWatchSystem::Real());
  ~RemovalWatch();
  RemovalWatch(const RemovalWatch&) = delete;
  RemovalWatch& operator=(const RemovalWatch&) = delete;

  // Ends the watch; once it returns the watch no longer touches `fd`. From inside `on_gone`
  // it only asks the thread to end after the handler.
  void Stop();

  // Uevents of other hidraw interfaces dealt with so far (ours ends the watch).
  std::uint64_t EventsSeen() const { return events_seen_.load(); }
  // udev monitors listening (0 to 2); with none only a hang-up of `fd` is noticed.
  std::size_t monitors() const { return monitors_.size(); }
  // Whether the watch thread was started.
  bool watching() const { return watching_; }

 private:
  void Run(const std::stop_token& token);
  bool IsOurRemoval(udev_device* device) const;

  std::string syspath_;
  std::string devnode_;
  int fd_;
  std::function<void()> on_gone_;
  UdevPtr udev_;
  std::vector<UdevMonitorPtr> monitors_;
  UniqueFd wake_fd_;
  bool watching_ = false;
  std::atomic<std::uint64_t> events_seen_{0};
  std::jthread thread_;  // last: starts once everything above is ready
};

}  // namespace brindle
