#include "line/device_run.h"

#include <thread>

#include "engine/operator_lines.h"

namespace brindle::line {

namespace {

// Progress is told about ten times a second per device, and always at the end.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

}  // namespace

DeviceRun::DeviceRun(InventoryDevice device, std::unique_ptr<DeviceFinder> finder,
                     ProductionReporter& reporter, const RunSettings& settings,
                     std::unique_ptr<DebugTrace> trace)
    : device_(std::move(device)),
      finder_(std::move(finder)),
      reporter_(reporter),
      settings_(settings),
      trace_(trace ? std::move(trace) : std::make_unique<NoTrace>()),
      session_(*finder_, log_) {}

void DeviceRun::Log::Append(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(owner_.mutex_);
    lines = owner_.splitter_.Add(text);
  }
  owner_.reporter_.Status(owner_.device_, text, lines);
}

void DeviceRun::Progress::Acknowledged(std::uint64_t bytes, std::uint64_t total) {
  // Only the job's thread calls this: no lock for the time it was last told.
  const auto now = std::chrono::steady_clock::now();
  if (bytes != 0 && bytes < total && now - last_told_ < kProgressInterval) return;
  last_told_ = now;
  owner_.reporter_.Progress(owner_.device_, static_cast<std::int64_t>(bytes),
                            static_cast<std::int64_t>(total));
}

std::optional<DeviceOutcome> DeviceRun::Run() {
  const auto start = std::chrono::steady_clock::now();
  DeviceOutcome outcome;
  outcome.device = device_;
  outcome.started = std::chrono::system_clock::now();
  if (stop_requested()) {
    outcome.download.kind = OutcomeKind::Stopped;
  } else if (!session_.Connect(settings_.vendor_id, settings_.product_id)) {
    if (finder_->LastFindWasBusy()) return std::nullopt;
    // Gone, or taken over by another board, between the listing and the job.
    outcome.download.kind = OutcomeKind::CannotOpen;
    outcome.download.failing_line = WithoutLineEnds(kDeviceNotFoundLine);
  } else {
    FixedImageChoice choice(settings_.radio_index);
    const DownloadRequest request{.image = settings_.image,
                                  .image_choice = choice,
                                  .progress = progress_,
                                  .trace = *trace_,
                                  .trace_reports = settings_.trace_reports,
                                  .config_block = config_block_};
    // A stop that comes between the search and the job's start is honoured: either it is
    // seen here, or Stop sees in_job_ and waits for the job to be there to stop it.
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      stopped = stop_;
      in_job_ = !stopped;
    }
    if (stopped) {
      outcome.download.kind = OutcomeKind::Stopped;
    } else {
      outcome.download = session_.Run(request);
      std::lock_guard lock(mutex_);
      in_job_ = false;
    }
    session_.Disconnect();
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.ended = std::chrono::system_clock::now();
  return outcome;
}

void DeviceRun::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    if (!in_job_) return;
  }
  // The job may be a moment from registering with the session; it is not left running.
  while (!session_.StopRunningJob()) {
    {
      std::lock_guard lock(mutex_);
      if (!in_job_) return;
    }
    std::this_thread::yield();
  }
}

bool DeviceRun::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

}  // namespace brindle::line
