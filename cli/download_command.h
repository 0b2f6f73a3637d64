// `download` (one device, --all, --json, --log) and `station`: one route for every form,
// through the production line, reported on the console or as JSON Lines.
#pragma once

#include <filesystem>
#include <string>

#include "cli/staged_signals.h"
#include "engine/device_connection.h"
#include "engine/hex_id.h"
#include "engine/report_protocol.h"
#include "service/history_reading.h"

namespace brindle::cli {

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
  // Refuses an image whose SHA-256 does not start with these hex digits; empty: no check.
  std::string expect_sha256;
};

struct HardwareOptions {
  std::string device;         // "/dev/hidrawN", or empty for the first match
  bool device_named = false;  // --device was given (an empty one is refused)
  int wait_seconds = 0;
  std::string serial;  // only a device with this serial number
  std::string port;    // only a device on this USB port ("1-2.3")
};

struct ProductionOptions {
  bool all = false;      // download: every matching device at once
  bool station = false;  // station: each device as it appears
  bool json = false;     // JSON Lines on standard output
  bool log = false;      // --log was given (also when empty, which is refused)
  std::string log_path;  // the traceability log
  int count = 0;         // station: at most this many jobs, 0 for no limit
  double rearm_seconds = 3.0;
  bool simulate = false;
  std::string scenario;            // the --simulate scenario
  service::HistoryChoice history;  // --history, --no-history; `simulated` is filled in later
  std::string station_name;        // --station-name; the host name when empty
  std::string operator_name;       // --operator, kept in the records
  std::string work_order;          // --work-order, kept in the records
};

// Runs the command; answers the exit code. Gives `signals` their stages: SIGINT, SIGTERM and
// SIGHUP stop it in steps, also those that came while the options were read.
int RunDownloadCommand(const DownloadOptions& download, const HardwareOptions& hardware,
                       const ProductionOptions& options, StagedSignals& signals);

// The JSON Lines schema, for --help.
extern const char* const kJsonEventsHelp;

}  // namespace brindle::cli
