#include "cli/config_block_command.h"

#include <cstdio>
#include <cstring>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/input_checks.h"
#include "engine/config_block.h"
#include "engine/operator_lines.h"
#include "platform/utf8_path.h"
#include "service/image_checks.h"

namespace brindle::cli {

int RunConfigBlock(const std::filesystem::path& file) {
  ConfigBlock block;
  const auto result = block.Build(file);
  if (!result.opened) {
    std::fprintf(stderr, "ERROR: Cannot open this text file!! (%s: %s)\n",
                 platform::Utf8OfPath(file).c_str(),
                 ConfigBlock::OpenErrorText(result.open_error).c_str());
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
  // Text after a line's 16th value never reaches the block; say where, in case it was meant to.
  for (const int line : result.ignored_tail_lines) {
    std::printf("Ignored: line %d, the text after its 16th value\n", line);
  }
  // A script reading the dump must not take a cut-off one for the whole.
  if (!FlushedWithoutError(stdout)) return kExitOutputFailed;
  if (result.count != kConfigValueCount) {
    // The Status line without its CR LF, then where the parse stopped.
    const auto line_length = static_cast<int>(std::strlen(kConfigLengthWrongLine)) - 2;
    std::fprintf(stderr, "%.*s\n%s\n", line_length, kConfigLengthWrongLine,
                 service::DescribeConfigStop(file, result).c_str());
    return kExitBadInput;
  }
  return kExitPass;
}

}  // namespace brindle::cli
