// `download`: one job against whatever device the finder yields, reported on the console.
#pragma once

#include <filesystem>
#include <string>

#include "device/device_finder.h"
#include "engine/config_block.h"
#include "engine/report_protocol.h"

namespace brindle::cli {

struct DownloadOptions {
  std::string vid_text = "7A3E";
  std::string pid_text = "5C21";
  int radio_index = kRadioKvmSystemCode;
  std::filesystem::path file;
  bool trace = false;
};

// Finds the device, runs the job and answers an exit code. `config_block` receives the block
// a configuration download sent.
int RunDownload(const DownloadOptions& options, DeviceFinder& finder, ConfigBlock& config_block);

}  // namespace brindle::cli
