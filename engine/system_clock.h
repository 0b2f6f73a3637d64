// The real JobClock: steady time, and pauses that a closing link can cut short.
#pragma once

#include <condition_variable>
#include <mutex>

#include "job_sinks.h"

namespace brindle {

class InterruptibleClock final : public JobClock {
 public:
  void Sleep(std::chrono::milliseconds duration) override;
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }

  // Ends the current pause and makes later ones return at once. Safe from any thread.
  void Interrupt();

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool interrupted_ = false;
};

}  // namespace brindle
