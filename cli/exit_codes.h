#pragma once

namespace brindle::cli {

// Exit codes scripts can rely on.
enum ExitCode : int {
  kExitPass = 0,
  kExitDownloadFailed = 1,
  kExitOutputFailed = 1,  // config-block and list: their output could not be written
  kExitBadInput = 2,
  kExitDeviceNotFound = 3,
};

}  // namespace brindle::cli
