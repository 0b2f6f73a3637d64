// Notices that one hidraw interface went away: its "remove" uevent (from udevd, or straight
// from the kernel where no udev daemon runs) or a hang-up on its open file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/udev_ptr.h"

namespace brindle {

class RemovalWatch {
 public:
  // Starts watching at once, so that no removal after the constructor returns is missed.
  // `fd` (may be -1) must stay open until Stop() has returned. `on_gone` runs at most once,
  // on the watch thread, and only for this interface's removal.
  RemovalWatch(std::string syspath, std::string devnode, int fd, std::function<void()> on_gone);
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

 private:
  void Run(const std::stop_token& token);
  bool IsOurRemoval(udev_device* device) const;

  std::string syspath_;
  std::string devnode_;
  int fd_;
  std::function<void()> on_gone_;
  UdevPtr udev_;
  std::vector<UdevMonitorPtr> monitors_;
  int wake_fd_ = -1;
  std::atomic<std::uint64_t> events_seen_{0};
  std::jthread thread_;  // last: starts once everything above is ready
};

}  // namespace brindle
