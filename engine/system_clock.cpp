#include "engine/system_clock.h"

namespace brindle {

void InterruptibleClock::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wakeups and is tested before waiting, so an earlier Interrupt
  // still counts.
  woken_.wait_for(lock, duration, [this] { return interrupted_; });
}

void InterruptibleClock::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  woken_.notify_all();
}

}  // namespace brindle
