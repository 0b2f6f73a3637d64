// Requests to stop from outside (SIGINT, SIGTERM and SIGHUP), taken on a thread of their own
// where any work may be done, not in a signal handler. On Windows the console's events come
// as the same numbers: Ctrl+C as SIGINT, Ctrl+Break as SIGTERM, and the console closing, a
// logoff or a shutdown as SIGHUP.
#pragma once

#include <functional>
#include <memory>

#include "platform/terminal.h"

namespace brindle::platform {

class SignalWatcher {
 public:
  // `on_signal(number)` runs on the watcher thread, once for each request, one after another.
  // Blocks the signals in the calling thread, and so in every thread it starts later:
  // construct it before any other thread exists.
  explicit SignalWatcher(std::function<void(int signal_number)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

// Whether the request leaves no time for stages: the jobs must stop now. Windows ends a
// process a few seconds after its console closes or its user logs off; no POSIX signal is so.
bool StopsAtOnce(int signal_number);

// Ends the process with 128 + `signal_number`, leaving the shell prompt a clean line.
[[noreturn]] void ExitAtOnce(int signal_number, LastLine last_line);

// The exit code of a process that stopped on `signal_number`, as shells report one.
constexpr int ExitCodeOfSignal(int signal_number) {
  return 128 + signal_number;
}

// A reader that goes away (`| head -1`) or a file at its size limit makes writes fail, and
// say so, instead of ending the process mid-download.
void IgnoreSignalsThatEndWrites();

}  // namespace brindle::platform
