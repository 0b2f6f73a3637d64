/*
 * Turns SIGINT, SIGTERM and SIGHUP into ordinary calls on a dedicated thread. The constructor
 * blocks them and opens a signalfd to read them from and an eventfd to end the thread; Watch polls
 * both and hands each signal number to the callback. The destructor must wake and join the thread
 * before it closes those descriptors. ExitAtOnce stands apart and ends the process directly.
 */
#include "cli/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace brindle::cli {

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal)
    : on_signal_(std::move(on_signal)) {
  sigemptyset(&watched_);
  sigaddset(&watched_, SIGINT);
  sigaddset(&watched_, SIGTERM);
  sigaddset(&watched_, SIGHUP);
  if (const int error = pthread_sigmask(SIG_BLOCK, &watched_, &previous_); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  }
  signal_fd_ = signalfd(-1, &watched_, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    // Saved before the cleanup, since close may overwrite errno.
    const int error = errno;
    if (signal_fd_ >= 0) close(signal_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    throw std::system_error(error, std::generic_category(), "signalfd");
  }
  watcher_ = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
  watcher_.join();
  close(signal_fd_);
  close(wake_fd_);
  // A signal that came after the watcher left is delivered now, with its default effect.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalWatcher::Watch() {
  pollfd fds[2] = {{.fd = signal_fd_, .events = POLLIN, .revents = 0},
                   {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the signal descriptor, so a signal still pending at destruction stays unread
    // and takes effect once the old mask is back.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    on_signal_(static_cast<int>(info.ssi_signo));
  }
}

void ExitAtOnce(int signal_number, LastLine last_line) {
  if (isatty(STDERR_FILENO) == 1) {
    if (last_line == LastLine::Clear) {
      static constexpr char kClearLine[] = "\r\033[K";
      [[maybe_unused]] const auto written = write(STDERR_FILENO, kClearLine, sizeof kClearLine - 1);
    } else {
      [[maybe_unused]] const auto written = write(STDERR_FILENO, "\n", 1);
    }
  }
  // _exit runs no destructors or atexit handlers and flushes no stdio buffers. SIGINT, number 2,
  // gives exit code 130.
  _exit(ExitCodeOfSignal(signal_number));
}

}  // namespace brindle::cli
