#pragma once

#include "cli/download_command.h"
#include "simulator/virtual_link.h"

namespace brindle::cli {

// After a simulated download, says whether the virtual device holds exactly what was sent:
// the file's bytes, or the configuration block. Answers an exit code.
int CheckVirtualDevice(const VirtualDeviceConnection& device, const DownloadOptions& options,
                       const ConfigBlock& config_block);

}  // namespace brindle::cli
