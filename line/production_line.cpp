#include "line/production_line.h"

#include <algorithm>

#include "platform/utf8_path.h"

namespace brindle::line {

namespace {

// How long a resting station sleeps between looks at its jobs; the inventory wakes it sooner
// when a device comes or goes.
constexpr auto kStationTick = std::chrono::milliseconds(250);
// How often a stopping line looks whether its last jobs have ended.
constexpr auto kDrainTick = std::chrono::milliseconds(20);
// How soon a station tries again a device that another program held.
constexpr auto kBusyRetry = std::chrono::seconds(1);

}  // namespace

ProductionLine::~ProductionLine() {
  stop_taking_ = true;
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
      if (!job->done) job->run->Stop();
    }
  }
  ReapAll();
}

std::vector<InventoryDevice> ProductionLine::Present() {
  auto present = inventory_.List(setup_.settings.vendor_id, setup_.settings.product_id);
  if (setup_.accept)
    std::erase_if(present, [&](const auto& device) { return !setup_.accept(device); });
  return present;
}

bool ProductionLine::StillPresent(const InventoryDevice& device) {
  const std::string identity = IdentityOf(device);
  const auto present = Present();
  return std::any_of(present.begin(), present.end(),
                     [&](const auto& other) { return IdentityOf(other) == identity; });
}

bool ProductionLine::Start(const InventoryDevice& device) {
  if (!told_image_changed_ && setup_.image_changed_on_disk && setup_.image_changed_on_disk()) {
    told_image_changed_ = true;
    reporter_.Notice(platform::Utf8OfPath(setup_.image.path) +
                     " has changed on disk; the line goes on sending the image it loaded "
                     "(SHA-256 " +
                     setup_.image.sha256 + ")");
  }
  if (setup_.about_to_start) setup_.about_to_start(device);
  auto job = std::make_unique<Job>();
  job->run =
      std::make_unique<DeviceRun>(device, inventory_.FinderFor(device), reporter_, setup_.settings,
                                  setup_.make_trace ? setup_.make_trace(device) : nullptr);
  Job& started = *job;
  {
    // The stop is looked at where the running jobs are listed: a stop either finds the job in
    // the list, or keeps it from being started at all.
    std::lock_guard lock(mutex_);
    if (stop_taking_) return false;
    jobs_.push_back(std::move(job));
    ++tally_.running;
    CountLocked();
  }
  reporter_.Found(device);
  started.thread = std::thread([this, &started] { Complete(started); });
  return true;
}

void ProductionLine::Complete(Job& job) {
  std::optional<DeviceOutcome> outcome = job.run->Run();
  // Looked at once the job has let go of the device, before anything else: a board taken
  // away after its result is not one pulled during the download.
  const bool present_at_end = !station_ || StillPresent(job.run->device());
  if (outcome && outcome->passed() && setup_.verify) {
    const std::string problem = setup_.verify(*job.run);
    if (!problem.empty()) {
      outcome->download.kind = OutcomeKind::ImageChanged;
      outcome->download.failing_line = problem;
      reporter_.Status(outcome->device, problem + "\r\n", {problem});
    }
  }
  // A busy device has no outcome: its search has said who holds it, and it is skipped.
  if (outcome) {
    Keep(*outcome);
    reporter_.Result(*outcome);
  } else {
    ++busy_jobs_;
    reporter_.Busy(job.run->device());
  }
  std::lock_guard lock(mutex_);
  job.outcome = std::move(outcome);
  job.present_at_end = present_at_end;
  --tally_.running;
  if (job.outcome) {
    if (job.outcome->passed()) {
      ++tally_.passed;
    } else if (job.outcome->stopped()) {
      ++tally_.stopped;
    } else {
      ++tally_.failed;
    }
  }
  job.done = true;
  CountLocked();
}

void ProductionLine::Keep(const DeviceOutcome& outcome) {
  if (!setup_.recorder) return;
  const RecordAnswer answer = setup_.recorder->Record(outcome, setup_.image);
  if (answer.lost) {
    reporter_.Notice(answer.problem);
    // A board flashed without its record cannot be traced: no new one is taken.
    if (++records_lost_ == 1 && station_ && !stop_taking_.exchange(true)) {
      reporter_.Notice(
          "the traceability log cannot keep records: taking no new devices; the "
          "running jobs finish");
    }
  }
  if (!answer.notice.empty()) reporter_.Notice(answer.notice);
}

void ProductionLine::FinishRecords() {
  if (setup_.recorder) records_lost_ += setup_.recorder->Finish();
}

void ProductionLine::CountLocked() {
  reporter_.Counts(tally_);
}

std::vector<ProductionLine::Ended> ProductionLine::Reap(bool all) {
  std::vector<Job*> to_join;
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
      if (all || job->done) to_join.push_back(job.get());
    }
  }
  // Joined while still listed, so that a stop meanwhile reaches them.
  for (Job* job : to_join) {
    if (job->thread.joinable()) job->thread.join();
  }
  std::vector<Ended> ended;
  std::lock_guard lock(mutex_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (std::find(to_join.begin(), to_join.end(), it->get()) == to_join.end()) {
      ++it;
      continue;
    }
    ended.push_back({(*it)->run->device(), std::move((*it)->outcome), (*it)->present_at_end});
    it = jobs_.erase(it);
  }
  return ended;
}

std::vector<DeviceOutcome> ProductionLine::ReapAll() {
  std::vector<DeviceOutcome> outcomes;
  for (auto& job : Reap(true)) {
    if (job.outcome) outcomes.push_back(std::move(*job.outcome));
  }
  return outcomes;
}

bool ProductionLine::Running() {
  std::lock_guard lock(mutex_);
  return !jobs_.empty();
}

void ProductionLine::StopTaking() {
  stop_taking_ = true;
}

void ProductionLine::StopRunning() {
  stopped_ = true;
  stop_taking_ = true;
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) {
    if (!job->done) job->run->Stop();
  }
}

LineResult ProductionLine::ResultOf(const std::vector<DeviceOutcome>& outcomes,
                                    bool any_found) const {
  if (stopped_) return LineResult::Stopped;
  if (!any_found) return LineResult::NoneFound;
  bool any_result = false;
  for (const auto& outcome : outcomes) {
    if (!outcome.passed()) return LineResult::Failed;
    any_result = true;
  }
  // Only busy devices: none could be had.
  if (!any_result) return busy_jobs_ > 0 ? LineResult::Busy : LineResult::NoneFound;
  // Every device passed, but a record is missing from the log: the run is not traceable.
  return records_lost_ > 0 ? LineResult::Failed : LineResult::Passed;
}

LineResult ProductionLine::RunAll() {
  const auto present = Present();
  for (const auto& device : present) {
    if (!Start(device)) break;
  }
  const auto outcomes = ReapAll();
  FinishRecords();
  reporter_.Summary(outcomes, records_lost_.load());
  return ResultOf(outcomes, !present.empty());
}

LineResult ProductionLine::RunFirst(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto present = Present();
  while (present.empty() && !stop_taking_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    inventory_.WaitForArrival(std::min(left, std::chrono::milliseconds(250)));
    present = Present();
  }
  if (!present.empty()) Start(present.front());
  const auto outcomes = ReapAll();
  FinishRecords();
  reporter_.Summary(outcomes, records_lost_.load());
  return ResultOf(outcomes, !present.empty());
}

LineResult ProductionLine::RunStation(const StationSettings& settings) {
  station_ = true;
  StationBook book(settings.rearm);
  std::vector<DeviceOutcome> outcomes;
  bool any_found = false;
  int started = 0;
  bool look = true;  // list the devices: the first time, and after each change
  for (;;) {
    // The book learns of every ended job, also of a busy device's, which has no outcome.
    // A job that ended may have ended because its device went: look, so that the
    // departure is told now and as one during the job.
    for (auto& job : Reap(false)) {
      if (job.outcome) {
        book.Finished(job.device, job.present_at_end);
        outcomes.push_back(std::move(*job.outcome));
      } else {
        // Held by another program, nothing was written: no job of the count, and the device
        // is tried again while it is there.
        book.Busy(job.device, StationBook::Clock::now(), kBusyRetry);
        --started;
      }
      look = true;
    }
    const bool full = settings.count > 0 && started >= settings.count;
    if (stop_taking_ || full) {
      if (!Running()) break;
      std::this_thread::sleep_for(kDrainTick);
      continue;
    }
    if (look) {
      const auto present = Present();
      any_found = any_found || !present.empty();
      std::vector<StationBook::Departure> departures;
      std::vector<InventoryDevice> too_soon;
      const auto to_flash = book.Update(present, StationBook::Clock::now(), &departures, &too_soon);
      for (const auto& gone : departures) reporter_.Left(gone.device, gone.mid_job);
      for (const auto& back : too_soon) reporter_.Rearming(back, settings.rearm);
      for (const auto& device : to_flash) {
        if (settings.count > 0 && started >= settings.count) break;
        if (!Start(device)) break;
        book.Started(device);
        ++started;
      }
    }
    look = inventory_.WaitForChange(kStationTick) || book.WaitingForBusy();
  }
  FinishRecords();
  reporter_.Summary(outcomes, records_lost_.load());
  return ResultOf(outcomes, any_found);
}

}  // namespace brindle::line
