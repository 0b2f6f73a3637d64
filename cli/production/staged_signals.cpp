/*
 * Turns signals into ordinary function calls. The constructor blocks the three signals so that
 * they wait in a signalfd, and a watcher thread polls that descriptor and runs the step for each
 * one it reads. The destructor wakes the same thread through an eventfd and joins it before the
 * descriptors are closed and the old mask comes back.
 */
#include "cli/production/staged_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "cli/stop_signals.h"

namespace brindle::cli {

StagedSignals::StagedSignals(int stages, std::function<void(int, int)> step)
    : stages_(stages), step_(std::move(step)) {
  sigemptyset(&watched_);
  sigaddset(&watched_, SIGINT);
  sigaddset(&watched_, SIGTERM);
  sigaddset(&watched_, SIGHUP);
  // Blocked before the signalfd exists: an unblocked signal would take its normal action instead
  // of waiting to be read. The error is the return value, not errno.
  if (const int error = pthread_sigmask(SIG_BLOCK, &watched_, &previous_); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  }
  signal_fd_ = signalfd(-1, &watched_, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    // Saved first, because close() may change errno.
    const int error = errno;
    if (signal_fd_ >= 0) close(signal_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    throw std::system_error(error, std::generic_category(), "signalfd");
  }
  watcher_ = std::thread([this] { Watch(); });
}

StagedSignals::~StagedSignals() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_fd_, &one, sizeof one);
  watcher_.join();
  close(signal_fd_);
  close(wake_fd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void StagedSignals::Watch() {
  pollfd fds[2] = {{.fd = signal_fd_, .events = POLLIN, .revents = 0},
                   {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the signal descriptor, so that shutdown wins when both are ready.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info{};
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const auto signal_number = static_cast<int>(info.ssi_signo);
    // With two stages, signals one and two run the step and the third ends up here. _exit runs no
    // destructors, so a stuck job cannot hold it up.
    if (++received_ > stages_) {
      // Whatever progress lines were drawn stay; the shell prompt starts on a line of its own.
      if (isatty(STDERR_FILENO) == 1) {
        [[maybe_unused]] const auto newline = write(STDERR_FILENO, "\n", 1);
      }
      _exit(ExitCodeOfSignal(signal_number));
    }
    // Stored before the step runs, so that whatever the step sets off can already read it.
    if (received_ == stages_) final_signal_ = signal_number;
    step_(received_, signal_number);
  }
}

}  // namespace brindle::cli
