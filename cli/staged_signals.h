// SIGINT, SIGTERM and SIGHUP in stages: each signal goes one step further (stop taking new
// devices, stop the running jobs), and one signal past the last step ends the process at once.
#pragma once

#include <functional>

#include "platform/stop_signals.h"

namespace brindle::cli {

class StagedSignals {
 public:
  // `step(stage, signal)` runs on the watcher thread for stage 1 .. `stages`; the signal after
  // that exits with 128 + its number. Blocks the signals in the calling thread and every
  // thread it starts later: construct it before any other thread exists.
  StagedSignals(int stages, std::function<void(int stage, int signal_number)> step);

 private:
  void Take(int signal_number);

  const int stages_;
  const std::function<void(int, int)> step_;
  int received_ = 0;                 // watcher thread only
  platform::SignalWatcher watcher_;  // last: it calls Take until it is destroyed, first
};

}  // namespace brindle::cli
