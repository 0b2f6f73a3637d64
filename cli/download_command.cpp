#include "cli/download_command.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/input_checks.h"
#include "cli/stop_signals.h"
#include "engine/download_job.h"
#include "engine/operator_lines.h"
#include "engine/system_clock.h"
#include "engine/tracing_link.h"

namespace brindle::cli {

namespace {

class FixedChoice final : public ImageChoiceSource {
 public:
  explicit FixedChoice(int index) : index_(index) {}
  int RadioIndex() override { return index_; }

 private:
  int index_;
};

// Scripts tell a bad input file from a failed download by the exit code, so an unreadable
// file is refused before any device is touched.
bool Readable(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) {
    std::fprintf(stderr, "brindleiap-cli: %s: %s\n", file.c_str(),
                 error ? error.message().c_str() : "not a regular file");
    return false;
  }
  if (!std::ifstream(file, std::ios::binary).is_open()) {
    std::fprintf(stderr, "brindleiap-cli: %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

void Complain(const std::string& text) {
  std::fprintf(stderr, "brindleiap-cli: %s\n", text.c_str());
}

// A configuration text must hold its 256 values; the Status line is the one the job would
// write, followed by where the parse stopped.
bool CheckConfigText(const DownloadOptions& options, StatusLog& log) {
  ConfigBlock block;
  const auto result = block.Build(options.file);
  if (!result.opened) {
    Complain(options.file.string() + ": " + std::strerror(result.open_error));
    return false;
  }
  if (result.count == kConfigValueCount) return true;
  if (!options.force) log.Append(kConfigLengthWrongLine);
  std::fprintf(stderr, "%s\n", DescribeConfigStop(options.file, result).c_str());
  if (options.force) Complain("--force: sending the block as it is, without a checksum");
  return options.force;
}

bool CheckBinaryImage(const DownloadOptions& options) {
  std::error_code error;
  const auto size = std::filesystem::file_size(options.file, error);
  std::string problem = error ? error.message() : CheckImageSize(size);
  if (problem.empty() && ReadsAsConfigText(options.file)) {
    problem =
        "the file is a configuration text of 256 values, not a binary image; use --type config";
  }
  if (problem.empty()) return true;
  Complain(options.file.string() + ": " + problem +
           (options.force ? " (--force: sending it anyway)" : " (--force sends it anyway)"));
  return options.force;
}

// Everything a script can get wrong is refused before a device is searched for.
bool CheckInput(const DownloadOptions& options, StatusLog& log) {
  if (!Readable(options.file)) return false;
  return options.radio_index == kRadioSoftwareConfig ? CheckConfigText(options, log)
                                                     : CheckBinaryImage(options);
}

}  // namespace

int RunDownload(const DownloadOptions& options, DeviceFinder& finder, ConfigBlock& config_block) {
  TerminalProgress progress(isatty(STDERR_FILENO) == 1);
  ConsoleStatusLog log(&progress);
  StderrTrace trace(options.trace);
  if (!CheckInput(options, log)) return kExitBadInput;

  const auto vendor_id = ParseStrictHexId(options.vid_text);
  const auto product_id = ParseStrictHexId(options.pid_text);
  if (!vendor_id || !product_id) {
    Complain("--vid and --pid take 1 to 4 hex digits");
    return kExitBadInput;
  }
  auto connection = finder.Find(*vendor_id, *product_id, log);
  if (!connection) {
    log.Append(kDeviceNotFoundLine);
    std::fprintf(stderr, "brindleiap-cli: no device with VID:PID %04X:%04X\n", *vendor_id,
                 *product_id);
    return kExitDeviceNotFound;
  }
  log.Append(kFindDeviceLine);

  InterruptibleClock clock;
  std::atomic<bool> removed{false};
  // Runs on whichever thread notices the removal; the job then fails through its own paths.
  connection->SetRemovalHandler([&removed, &clock] {
    removed = true;
    clock.Interrupt();
  });

  TracingLink traced(*connection, trace);
  DeviceLink& link = options.trace ? static_cast<DeviceLink&>(traced) : *connection;
  FixedChoice choice(options.radio_index);
  const JobContext context{
      .image_path = options.file,
      .link = link,
      .log = log,
      .progress = progress,
      .image_choice = choice,
      .trace = trace,
      .clock = clock,
      .config_block = config_block,
  };

  const auto start = std::chrono::steady_clock::now();
  log.Append(kStartLine);
  if (options.stop_signals != nullptr) {
    // Runs on the signal watcher: the line comes before the failure lines the closed link
    // brings, and the pauses of the failure paths are cut short.
    options.stop_signals->Arm([&log, &connection, &clock] {
      log.Append(kStoppedByOperatorLine);
      connection->Close();
      clock.Interrupt();
    });
  }
  const bool passed = CDownloadJob(context).Run();
  if (options.stop_signals != nullptr) options.stop_signals->Disarm();
  const int stopped_by = options.stop_signals ? options.stop_signals->received() : 0;
  if (stopped_by != 0) {
    progress.Clear();
  } else {
    progress.Finish();
  }
  connection->Close();
  if (!passed) log.Append(kBurnFailLine);
  if (removed) log.Append(kDeviceUnplugedLine);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("Time Cost: %s\n", FormatElapsed(elapsed).c_str());
  std::fflush(stdout);
  if (stopped_by != 0) return ExitCodeOfSignal(stopped_by);
  return passed ? kExitPass : kExitDownloadFailed;
}

}  // namespace brindle::cli
