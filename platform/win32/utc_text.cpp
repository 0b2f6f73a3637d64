#include "platform/utc_text.h"

#include <ctime>

namespace brindle::platform {

std::tm UtcFields(std::time_t seconds) {
  std::tm fields{};
  gmtime_s(&fields, &seconds);
  return fields;
}

std::tm LocalFields(std::time_t seconds) {
  std::tm fields{};
  localtime_s(&fields, &seconds);
  return fields;
}

std::time_t SecondsOfUtcFields(std::tm fields) {
  return _mkgmtime(&fields);
}

}  // namespace brindle::platform
