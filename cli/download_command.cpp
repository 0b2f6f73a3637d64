#include "cli/download_command.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "cli/console.h"
#include "cli/exit_codes.h"
#include "engine/download_job.h"
#include "engine/hex_id.h"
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

}  // namespace

int RunDownload(const DownloadOptions& options, DeviceFinder& finder, ConfigBlock& config_block) {
  if (!Readable(options.file)) return kExitBadInput;
  TerminalProgress progress(isatty(STDERR_FILENO) == 1);
  ConsoleStatusLog log(&progress);
  StderrTrace trace(options.trace);

  auto connection = finder.Find(ParseHexId(options.vid_text), ParseHexId(options.pid_text), log);
  if (!connection) {
    log.Append("--- Device not found ---\r\n\r\n");
    return kExitDeviceNotFound;
  }
  log.Append("--- Find device ---\r\n\r\n");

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
  log.Append("\r\n--- Start to transmit Runtime firmware to Brindle device ---\r\n");
  const bool passed = CDownloadJob(context).Run();
  progress.Finish();
  connection->Close();
  if (!passed) log.Append("\r\nBurn fail\r\n");
  if (removed) log.Append("--- Device Unpluged---\r\n\r\n");
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("Time Cost: %s\n", FormatElapsed(elapsed).c_str());
  return passed ? kExitPass : kExitDownloadFailed;
}

}  // namespace brindle::cli
