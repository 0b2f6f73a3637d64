// SIGINT, SIGTERM and SIGHUP during a download: the link is closed so that the job ends
// through its own failure paths, instead of the process dying with the device mid-block.
#pragma once

#include <csignal>
#include <functional>
#include <thread>

namespace brindle::cli {

// The three signals, taken on a thread of their own, where any work may be done, not in a
// signal handler. Blocks them in the calling thread, and so in every thread it starts later:
// construct it before any other thread exists.
class SignalWatcher {
 public:
  // `on_signal(number)` runs on the watcher thread, once for each signal, one after another.
  explicit SignalWatcher(std::function<void(int signal_number)> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void Watch();

  const std::function<void(int)> on_signal_;
  sigset_t watched_{};
  sigset_t previous_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread watcher_;
};

// What the terminal's last line gets when the process ends at once: a bar drawn over and
// over is cleared, lines of progress that stay get a line end after them.
enum class LastLine { Clear, Keep };

// Ends the process with 128 + `signal_number`, leaving the shell prompt a clean line.
[[noreturn]] void ExitAtOnce(int signal_number, LastLine last_line);

// The exit code of a process that stopped on `signal_number`, as shells report one.
constexpr int ExitCodeOfSignal(int signal_number) {
  return 128 + signal_number;
}

}  // namespace brindle::cli
