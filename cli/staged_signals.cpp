#include "cli/staged_signals.h"

namespace brindle::cli {

StagedSignals::StagedSignals(int stages, std::function<void(int, int)> step)
    : stages_(stages),
      step_(std::move(step)),
      watcher_([this](int signal_number) { Take(signal_number); }) {}

void StagedSignals::Take(int signal_number) {
  // No time for stages (a Windows console closing): straight to the last one, so that the
  // jobs stop and their records are written before the system ends the process.
  if (platform::StopsAtOnce(signal_number) && received_ < stages_) received_ = stages_ - 1;
  // Whatever progress lines were drawn stay.
  if (++received_ > stages_) platform::ExitAtOnce(signal_number, platform::LastLine::Keep);
  step_(received_, signal_number);
}

}  // namespace brindle::cli
