/*
 * Hands the caller's rules source unchanged to the device layer's listing.
 */
#include "service/device_listing.h"

namespace brindle::service {

DeviceListing ListDevices(const std::string& output_rules) {
  return ListSystemInterfaces(output_rules);
}

}  // namespace brindle::service
