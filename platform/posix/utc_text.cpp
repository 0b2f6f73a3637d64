#include "platform/utc_text.h"

#include <ctime>

namespace brindle::platform {

std::tm UtcFields(std::time_t seconds) {
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  return fields;
}

std::tm LocalFields(std::time_t seconds) {
  std::tm fields{};
  localtime_r(&seconds, &fields);
  return fields;
}

std::time_t SecondsOfUtcFields(std::tm fields) {
  return timegm(&fields);
}

}  // namespace brindle::platform
