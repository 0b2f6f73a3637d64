// `download`: one job against whatever device the finder yields, reported on the console.
#pragma once

#include <filesystem>
#include <string>

#include "engine/config_block.h"
#include "engine/device_connection.h"
#include "engine/hex_id.h"
#include "engine/report_protocol.h"

namespace brindle::cli {

class StopSignals;

struct DownloadOptions {
  std::string vid_text =
      FormatHexId(kDefaultVendorId);  // checked by ParseStrictHexId when the arguments are read
  std::string pid_text = FormatHexId(kDefaultProductId);
  int radio_index = kRadioKvmSystemCode;
  std::filesystem::path file;
  bool trace = false;
  // Sends a file that the checks before the search refuse: an empty or too large image, a
  // binary that reads as configuration text, a configuration text without 256 values.
  bool force = false;
  // When set, SIGINT, SIGTERM and SIGHUP stop the job; the exit code then tells the signal.
  StopSignals* stop_signals = nullptr;
};

// Checks the file, finds the device, runs the job and answers an exit code. `config_block`
// receives the block a configuration download sent.
int RunDownload(const DownloadOptions& options, DeviceFinder& finder, ConfigBlock& config_block);

}  // namespace brindle::cli
