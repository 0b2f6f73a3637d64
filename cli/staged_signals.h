// SIGINT, SIGTERM and SIGHUP in stages: each signal goes one step further (stop taking new
// devices, stop the running jobs), and one signal past the last step ends the process at once.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/stop_signals.h"

namespace brindle::cli {

class StagedSignals {
 public:
  // Watches from now on; the signals that come before Stage says what they do are kept for
  // it. Blocks the signals in the calling thread and every thread it starts later: construct
  // it before any other thread exists.
  StagedSignals();
  // As StagedSignals() followed by Stage().
  StagedSignals(int stages, std::function<void(int stage, int signal_number)> step);

  // From now on `step(stage, signal)` runs on the watcher thread for stage 1 .. `stages`; the
  // signal after that exits with 128 + its number. Signals kept so far are taken first, here.
  // With no stages, every signal ends the process at once.
  void Stage(int stages, std::function<void(int stage, int signal_number)> step);

 private:
  void Take(int signal_number);
  void TakeLocked(int signal_number);

  std::mutex mutex_;
  bool staged_ = false;
  std::vector<int> kept_;  // come before Stage
  int stages_ = 0;
  std::function<void(int, int)> step_;
  int received_ = 0;
  platform::SignalWatcher watcher_;  // last: it calls Take until it is destroyed, first
};

}  // namespace brindle::cli
