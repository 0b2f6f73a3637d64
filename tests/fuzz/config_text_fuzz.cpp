// Fuzz target: any text given to the configuration parser.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/config_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  brindle::ConfigBlock block;
  const auto result = block.BuildFromText(text);
  if (!result.opened || result.count < 0) std::abort();
  // With a checksum in place, the ones' complement sum over the whole block comes out zero.
  if (result.count == brindle::kConfigValueCount && brindle::InternetChecksum(block.Bytes()) != 0) {
    std::abort();
  }
  return 0;
}
