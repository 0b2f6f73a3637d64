/*
 * Small calculations on outcomes and tallies: the word for a result, the yield, the hourly rate
 * and times rounded to the millisecond.
 */
#include "line/line_events.h"

#include <cmath>

namespace brindle::line {

std::string_view DeviceOutcome::ResultName() const {
  if (passed()) return "pass";
  return stopped() ? "stopped" : "fail";
}

}  // namespace brindle::line

namespace brindle::line {

std::optional<double> YieldOf(const Tally& tally) {
  const int judged = tally.passed + tally.failed;
  if (judged == 0) return std::nullopt;
  return static_cast<double>(tally.passed) / judged;
}

double JobsPerHour(const Tally& tally, std::chrono::duration<double> elapsed) {
  if (elapsed < std::chrono::seconds(1)) return 0;
  // 18 passed, 1 failed and 1 stopped in 1800 s give 40 an hour.
  const int ended = tally.passed + tally.failed + tally.stopped;
  return ended * 3600.0 / elapsed.count();
}

double RoundedSeconds(double seconds) {
  // 12.34567 becomes 12346, then 12.346.
  return std::round(seconds * 1000.0) / 1000.0;
}

}  // namespace brindle::line
