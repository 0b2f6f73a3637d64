/*
 * Turns stop signals into calls of a function on an ordinary thread. Watch's constructor blocks
 * the signals, opens both descriptors and starts the thread, where Run polls them and calls
 * `on_signal` for each signal it reads. The destructor wakes the thread and joins it before
 * closing the descriptors it polls, and restores the signal mask last.
 */
#include "platform/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <thread>

namespace brindle::platform {

// The signals are read from a signalfd on the watcher thread; an eventfd wakes it to leave.
struct SignalWatcher::Watch {
  explicit Watch(std::function<void(int)> on_signal_in) : on_signal(std::move(on_signal_in)) {
    sigemptyset(&watched);
    sigaddset(&watched, SIGINT);
    sigaddset(&watched, SIGTERM);
    sigaddset(&watched, SIGHUP);
    // Blocked before the thread starts, which inherits this mask. An unblocked signal would take
    // its default action instead of staying pending for the signalfd.
    if (const int error = pthread_sigmask(SIG_BLOCK, &watched, &previous); error != 0) {
      throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    signal_fd = signalfd(-1, &watched, SFD_CLOEXEC);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    if (signal_fd < 0 || wake_fd < 0) {
      // Saved first, since the close() calls may overwrite errno.
      const int error = errno;
      if (signal_fd >= 0) close(signal_fd);
      if (wake_fd >= 0) close(wake_fd);
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw std::system_error(error, std::generic_category(), "signalfd");
    }
    thread = std::thread([this] { Run(); });
  }

  ~Watch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_fd, &one, sizeof one);
    thread.join();
    close(signal_fd);
    close(wake_fd);
    // A signal that came after the watcher left is delivered now, with its default effect.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void Run() {
    pollfd fds[2] = {{.fd = signal_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Leaving goes before a signal that is ready at the same time; that one stays pending.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info{};
      if (read(signal_fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      on_signal(static_cast<int>(info.ssi_signo));
    }
  }

  const std::function<void(int)> on_signal;
  sigset_t watched{};
  sigset_t previous{};
  int signal_fd = -1;
  int wake_fd = -1;
  std::thread thread;  // last: it uses the members above
};

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal)
    : watch_(std::make_unique<Watch>(std::move(on_signal))) {}

SignalWatcher::~SignalWatcher() = default;

bool StopsAtOnce(int) {
  return false;
}

// _exit runs no destructors or atexit handlers, so the watcher is not joined and this may be
// called on its own thread. SIGINT, number 2, gives exit code 130.
void ExitAtOnce(int signal_number, LastLine last_line) {
  FinishLastLine(last_line);
  _exit(ExitCodeOfSignal(signal_number));
}

// With these ignored, write() fails with EPIPE or EFBIG. The setting holds for the whole process
// and is inherited through exec.
void IgnoreSignalsThatEndWrites() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace brindle::platform
