#include "cli/download_command.h"

#include <unistd.h>

#include <cstdio>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/input_checks.h"
#include "cli/stop_signals.h"
#include "engine/download_session.h"

namespace brindle::cli {

int RunDownload(const DownloadOptions& options, DeviceFinder& finder, ConfigBlock& config_block) {
  TerminalProgress progress(isatty(STDERR_FILENO) == 1);
  ConsoleStatusLog log(&progress);
  StderrTrace trace(options.trace);
  // Everything a script can get wrong is refused before a device is searched for.
  const auto ids = CheckDownloadInput(options, &log);
  if (!ids) return kExitBadInput;
  DownloadSession session(finder, log);
  if (!session.Connect(ids->vendor_id, ids->product_id)) {
    std::fprintf(stderr, "brindleiap-cli: no device with VID:PID %04X:%04X\n", ids->vendor_id,
                 ids->product_id);
    return kExitDeviceNotFound;
  }

  FixedImageChoice choice(options.radio_index);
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
