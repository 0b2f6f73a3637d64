#include "cli/download_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/input_checks.h"
#include "cli/stop_signals.h"
#include "engine/download_session.h"
#include "engine/operator_lines.h"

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
  DownloadSession session(finder, log);
  if (!session.Connect(*vendor_id, *product_id)) {
    std::fprintf(stderr, "brindleiap-cli: no device with VID:PID %04X:%04X\n", *vendor_id,
                 *product_id);
    return kExitDeviceNotFound;
  }

  FixedChoice choice(options.radio_index);
  const auto start = std::chrono::steady_clock::now();
  if (options.stop_signals != nullptr) {
    // Runs on the signal watcher; the session writes the stop line before it closes the
    // link, so that it comes before the failure lines the closed link brings.
    options.stop_signals->Arm([&session] { session.StopRunningJob(); });
  }
  const bool passed = session.Run({.image_path = options.file,
                                   .image_choice = choice,
                                   .progress = progress,
                                   .trace = trace,
                                   .trace_reports = options.trace,
                                   .config_block = config_block});
  if (options.stop_signals != nullptr) options.stop_signals->Disarm();
  const int stopped_by = options.stop_signals ? options.stop_signals->received() : 0;
  if (stopped_by != 0) {
    progress.Clear();
  } else {
    progress.Finish();
  }
  session.Disconnect();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("Time Cost: %s\n", FormatElapsed(elapsed).c_str());
  std::fflush(stdout);
  if (stopped_by != 0) return ExitCodeOfSignal(stopped_by);
  return passed ? kExitPass : kExitDownloadFailed;
}

}  // namespace brindle::cli
