// The "Time Cost:" count of a window's clock, apart from its timer.
#pragma once

#include <string>

namespace brindle {

// Counts by the wall clock's seconds field rather than by ticks, so a late timer catches up;
// a gap of a minute or more is only seen modulo 60.
class ElapsedCount {
 public:
  // Zeroes the count; `second` (0..59) is the wall clock's seconds field now.
  void Start(int second);
  // One tick at the wall clock's seconds field `second`.
  void Tick(int second);

  std::string Text() const;  // "HH:MM:SS"
  int hours() const { return hours_; }
  int minutes() const { return minutes_; }
  int seconds() const { return seconds_; }

 private:
  int last_second_ = 0;
  int seconds_ = 0;
  int minutes_ = 0;
  int hours_ = 0;
};

}  // namespace brindle
