#include "cli/config_block_command.h"

#include <cstdio>

#include "cli/exit_codes.h"
#include "engine/config_block.h"

namespace brindle::cli {

int RunConfigBlock(const std::filesystem::path& file) {
  ConfigBlock block;
  const auto result = block.Build(file);
  if (!result.opened) {
    std::fprintf(stderr, "ERROR: Cannot open this text file!! (%s)\n", file.c_str());
    return kExitBadInput;
  }
  const auto& bytes = block.Bytes();
  std::printf("Values: %d\n", result.count);
  if (result.count == kConfigValueCount) {
    std::printf("Checksum: 0x%04X\n", static_cast<unsigned>(bytes[0] | bytes[1] << 8));
  } else {
    std::printf("Checksum: none\n");
  }
  for (std::size_t row = 0; row < kConfigBlockSize; row += 16) {
    std::printf("%04zX:", row);
    for (std::size_t i = row; i < row + 16; ++i) std::printf(" %02X", bytes[i]);
    std::printf("\n");
  }
  if (result.count != kConfigValueCount) {
    std::fprintf(stderr, "The Length of SW Configuation in text file is wrong !!\n");
    return kExitBadInput;
  }
  return kExitPass;
}

}  // namespace brindle::cli
