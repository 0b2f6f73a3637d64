#include "line/line_events.h"

namespace brindle::line {

std::string_view DeviceOutcome::ResultName() const {
  if (passed()) return "pass";
  return stopped() ? "stopped" : "fail";
}

}  // namespace brindle::line
