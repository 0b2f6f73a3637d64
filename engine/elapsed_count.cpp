/*
 * Adds the seconds between two ticks to a running count, carrying into minutes and hours.
 */
#include "engine/elapsed_count.h"

#include <cstdio>

namespace brindle {

void ElapsedCount::Start(int second) {
  seconds_ = minutes_ = hours_ = 0;
  last_second_ = second;
}

void ElapsedCount::Tick(int second) {
  int delta = second - last_second_;
  // From 58 to 3 the difference is -55; adding 60 gives the 5 seconds that passed.
  if (second < last_second_) delta += 60;
  last_second_ = second;

  seconds_ += delta;
  // One carry is enough: at most 59 + 59 = 118, which leaves 58.
  if (seconds_ >= 60) {
    seconds_ -= 60;
    minutes_ += 1;
    if (minutes_ >= 60) {
      minutes_ -= 60;
      hours_ += 1;
    }
  }
}

std::string ElapsedCount::Text() const {
  char text[40];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours_, minutes_, seconds_);
  return text;
}

}  // namespace brindle
