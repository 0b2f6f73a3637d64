// The production line's commands: `download` with --all, --json or --log, and `station`.
#pragma once

#include <string>

#include "cli/device_options.h"
#include "cli/download_command.h"

namespace brindle::cli {

struct ProductionOptions {
  bool all = false;      // download: every matching device at once
  bool station = false;  // station: each device as it appears
  bool json = false;     // JSON Lines on standard output
  std::string log_path;  // the traceability log; empty: none
  int count = 0;         // station: at most this many jobs, 0 for no limit
  double rearm_seconds = 3.0;
  std::string simulate;  // the --simulate scenario; empty: hardware
};

// Whether `download` needs the production line rather than the plain one-device path.
inline bool NeedsProductionLine(const ProductionOptions& options) {
  return options.all || options.station || options.json || !options.log_path.empty();
}

// Runs `download` (--all, or one device) or `station`; answers an exit code.
int RunProduction(const DownloadOptions& download, const HardwareOptions& hardware,
                  const ProductionOptions& options);

// The JSON Lines schema, for --help.
extern const char* const kJsonEventsHelp;

}  // namespace brindle::cli
