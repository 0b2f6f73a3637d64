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

// Windows names its zones its own way ("W. Europe Standard Time"); a server knows none of them.
std::string LocalZoneName() {
  return {};
}

}  // namespace brindle::platform
