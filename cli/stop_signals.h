// SIGINT, SIGTERM and SIGHUP during a download: the link is closed so that the job ends
// through its own failure paths, instead of the process dying with the device mid-block.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace brindle::cli {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread, and so in every thread it starts later:
  // construct it before any other thread exists. They are then taken on a thread of its own,
  // where any work may be done, not in a signal handler.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // While armed, the first signal runs `stop` on the watcher thread. A signal while nothing
  // is armed, or a second signal, ends the process at once with 128 + its number.
  void Arm(std::function<void()> stop);
  // Waits for a running `stop` to finish; after it returns, `stop` is never called.
  void Disarm();

  // The signal that ran `stop`, or 0.
  int received() const { return received_.load(); }

 private:
  void Watch();

  sigset_t watched_{};
  sigset_t previous_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mutex_;
  std::function<void()> stop_;
  std::atomic<int> received_{0};
  std::thread watcher_;
};

// The exit code of a process that stopped on `signal_number`, as shells report one.
constexpr int ExitCodeOfSignal(int signal_number) {
  return 128 + signal_number;
}

}  // namespace brindle::cli
