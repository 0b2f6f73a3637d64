#include "platform/stop_signals.h"

#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace brindle::platform {

namespace {

// The numbers of SIGHUP, SIGINT and SIGTERM, the same on every system that has them, so that
// the exit codes (129, 130, 143) are those a shell reports.
constexpr int kHangUp = 1;
constexpr int kInterrupt = 2;
constexpr int kTerminate = 15;

int SignalOfEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return kInterrupt;
    case CTRL_BREAK_EVENT:
      return kTerminate;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return kHangUp;
    default:
      return 0;
  }
}

// Requests in the order they came, for the watcher thread; 0 tells it to leave.
class Mailbox {
 public:
  void Post(int signal_number) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(signal_number);
    }
    changed_.notify_one();
  }
  int Take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !requests_.empty(); });
    const int signal_number = requests_.front();
    requests_.pop_front();
    return signal_number;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int> requests_;
};

// The mailbox the console's handler posts to, while a watcher is there.
std::mutex active_mutex;
Mailbox* active = nullptr;

// Runs on a thread the system starts for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const int signal_number = SignalOfEvent(event);
  if (signal_number == 0) return FALSE;
  {
    std::lock_guard lock(active_mutex);
    if (active == nullptr) return FALSE;
    active->Post(signal_number);
  }
  // Returning from a close, logoff or shutdown event ends the process there and then; waiting
  // here lets the jobs stop and their records be written until the program exits, or the
  // system's grace period ends.
  if (StopsAtOnce(signal_number)) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct SignalWatcher::Watch {
  explicit Watch(std::function<void(int)> on_signal_in) : on_signal(std::move(on_signal_in)) {
    thread = std::thread([this] { Run(); });
    std::lock_guard lock(active_mutex);
    active = &mailbox;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  }

  ~Watch() {
    {
      std::lock_guard lock(active_mutex);
      SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
      active = nullptr;
    }
    mailbox.Post(0);
    thread.join();
  }

  void Run() {
    for (int signal_number = mailbox.Take(); signal_number != 0; signal_number = mailbox.Take()) {
      on_signal(signal_number);
    }
  }

  const std::function<void(int)> on_signal;
  Mailbox mailbox;
  std::thread thread;  // last: it uses the members above
};

SignalWatcher::SignalWatcher(std::function<void(int)> on_signal)
    : watch_(std::make_unique<Watch>(std::move(on_signal))) {}

SignalWatcher::~SignalWatcher() = default;

bool StopsAtOnce(int signal_number) {
  return signal_number == kHangUp;
}

void ExitAtOnce(int signal_number, LastLine last_line) {
  FinishLastLine(last_line);
  _exit(ExitCodeOfSignal(signal_number));
}

void IgnoreSignalsThatEndWrites() {
  // Windows ends no process for a write to a closed pipe or a full disk: the write fails.
}

}  // namespace brindle::platform
