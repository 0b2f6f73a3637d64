// Fuzz target: any bytes given to the report descriptor parser.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "device/linux/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> descriptor(data, size);
  const auto lengths = brindle::ParseReportLengths(descriptor);
  if (!lengths) return 0;
  // An empty long item carries nothing: appended, it must not change the answer.
  std::vector<std::uint8_t> extended(descriptor.begin(), descriptor.end());
  extended.insert(extended.end(), {0xFE, 0x00, 0x00});
  const auto again = brindle::ParseReportLengths(extended);
  if (!again || again->input != lengths->input || again->output != lengths->output ||
      again->feature != lengths->feature) {
    std::abort();
  }
  return 0;
}
