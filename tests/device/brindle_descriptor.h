// The report descriptor of a Brindle device.
#pragma once

#include <cstdint>
#include <vector>

namespace brindle::testing {

// Report ID 1: 7 input data bytes (the status) and 1029 output data bytes (the command).
inline std::vector<std::uint8_t> BrindleReportDescriptor() {
  return {
      0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
      0x09, 0x01,        // Usage 1
      0xA1, 0x01,        // Collection (Application)
      0x85, 0x01,        //   Report ID 1
      0x15, 0x00,        //   Logical Minimum 0
      0x26, 0xFF, 0x00,  //   Logical Maximum 255
      0x75, 0x08,        //   Report Size 8
      0x95, 0x07,        //   Report Count 7
      0x09, 0x01,        //   Usage 1
      0x81, 0x02,        //   Input (Data, Variable, Absolute)
      0x96, 0x05, 0x04,  //   Report Count 1029
      0x09, 0x01,        //   Usage 1
      0x91, 0x02,        //   Output (Data, Variable, Absolute)
      0xC0,              // End Collection
  };
}

}  // namespace brindle::testing
