#include "cli/staged_signals.h"

namespace brindle::cli {

StagedSignals::StagedSignals() : watcher_([this](int signal_number) { Take(signal_number); }) {}

StagedSignals::StagedSignals(int stages, std::function<void(int, int)> step) : StagedSignals() {
  Stage(stages, std::move(step));
}

void StagedSignals::Stage(int stages, std::function<void(int, int)> step) {
  std::lock_guard lock(mutex_);
  stages_ = stages;
  step_ = std::move(step);
  staged_ = true;
  for (const int signal_number : kept_) TakeLocked(signal_number);
  kept_.clear();
}

void StagedSignals::Take(int signal_number) {
  std::lock_guard lock(mutex_);
  // Before the command knows what a stop means (its options are still being read), the
  // request waits for it rather than ending the process unasked.
  if (!staged_) {
    kept_.push_back(signal_number);
    return;
  }
  TakeLocked(signal_number);
}

void StagedSignals::TakeLocked(int signal_number) {
  // No time for stages (a Windows console closing): straight to the last one, so that the
  // jobs stop and their records are written before the system ends the process.
  if (platform::StopsAtOnce(signal_number) && received_ < stages_) received_ = stages_ - 1;
  // Whatever progress lines were drawn stay.
  if (++received_ > stages_) platform::ExitAtOnce(signal_number, platform::LastLine::Keep);
  step_(received_, signal_number);
}

}  // namespace brindle::cli
