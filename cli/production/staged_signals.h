// SIGINT, SIGTERM and SIGHUP in stages: each signal goes one step further (stop taking new
// devices, stop the running jobs), and one signal past the last step ends the process at once.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace brindle::cli {

class StagedSignals {
 public:
  // `step(stage, signal)` runs on a watcher thread for stage 1 .. `stages`; the signal after
  // that exits with 128 + its number. Blocks the signals in the calling thread and every
  // thread it starts later: construct it before any other thread exists.
  StagedSignals(int stages, std::function<void(int stage, int signal_number)> step);
  ~StagedSignals();
  StagedSignals(const StagedSignals&) = delete;
  StagedSignals& operator=(const StagedSignals&) = delete;

  // The signal that reached the last stage, or 0: the exit code tells it.
  int final_signal() const { return final_signal_.load(); }

 private:
  void Watch();

  const int stages_;
  const std::function<void(int, int)> step_;
  sigset_t watched_{};
  sigset_t previous_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  int received_ = 0;  // watcher thread only
  std::atomic<int> final_signal_{0};
  std::thread watcher_;
};

}  // namespace brindle::cli
