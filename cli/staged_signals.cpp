#include "cli/staged_signals.h"

namespace brindle::cli {

StagedSignals::StagedSignals(int stages, std::function<void(int, int)> step)
    : stages_(stages),
      step_(std::move(step)),
      watcher_([this](int signal_number) { Take(signal_number); }) {}

void StagedSignals::Take(int signal_number) {
  // Whatever progress lines were drawn stay.
  if (++received_ > stages_) platform::ExitAtOnce(signal_number, platform::LastLine::Keep);
  step_(received_, signal_number);
}

}  // namespace brindle::cli
