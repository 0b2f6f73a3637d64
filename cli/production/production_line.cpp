/*
 * Runs a DeviceRun for each chosen device on its own thread and turns the outcomes into an exit
 * code. Start adds a Job to jobs_ and launches its thread; Complete runs the job, checks and logs
 * it, then stores the outcome in the Job. Reap, on the thread that drives the run, takes jobs out,
 * joins their threads and collects the outcomes. mutex_ guards jobs_, the counts and each job's
 * done flag.
 */
#include "cli/production/production_line.h"

#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/stop_signals.h"

namespace brindle::cli {

ProductionLine::~ProductionLine() {
  // Zero stops the jobs without recording a signal. The threads must then be joined, since
  // destroying a joinable std::thread ends the program.
  StopRunning(0);
  Reap(true);
}

std::vector<InventoryDevice> ProductionLine::Present() {
  auto present = inventory_.List(setup_.settings.vendor_id, setup_.settings.product_id);
  if (setup_.accept)
    std::erase_if(present, [&](const auto& device) { return !setup_.accept(device); });
  return present;
}

void ProductionLine::Start(const InventoryDevice& device) {
  reporter_.Found(device);
  auto job = std::make_unique<Job>();
  job->run =
      std::make_unique<DeviceRun>(device, inventory_.FinderFor(device), reporter_, setup_.settings);
  // The Job lives on the heap, so this reference stays good after the pointer moves into jobs_ and
  // when that vector grows.
  Job& started = *job;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    TallyLocked();
  }
  // Start and Reap are called from the same thread during a run, so a job is not reaped before its
  // thread is assigned here.
  started.thread = std::thread([this, &started] { Complete(started); });
}

void ProductionLine::Complete(Job& job) {
  DeviceOutcome outcome = job.run->Run();
  // Verification comes before the log and the result, so both tell of a device that failed it as
  // failed.
  if (outcome.ok && setup_.verify) {
    const std::string problem = setup_.verify(*job.run);
    if (!problem.empty()) {
      outcome.ok = false;
      outcome.last_error = problem;
      reporter_.Status(outcome.device, problem + "\r\n", {problem});
    }
  }
  if (setup_.log) {
    std::string error;
    if (!setup_.log->Append(TraceabilityRecord(outcome, setup_.image), &error)) {
      std::fprintf(stderr, "brindleiap-cli: the traceability log lost a record: %s\n",
                   error.c_str());
      log_failed_ = true;
    }
  }
  reporter_.Result(outcome);
  std::lock_guard lock(mutex_);
  job.outcome = std::move(outcome);
  (job.outcome.ok ? passed_ : failed_) += 1;
  // Set only after the outcome is stored, under the same lock, so a job seen as done has its
  // outcome in place.
  job.done = true;
  TallyLocked();
}

// The caller holds mutex_, which keeps tallies in the order of the changes. The reporter is called
// under it, so its Tally must not call back into anything that locks mutex_.
void ProductionLine::TallyLocked() {
  int running = 0;
  for (const auto& job : jobs_) running += job->done ? 0 : 1;
  reporter_.Tally(passed_, failed_, running);
}

std::vector<DeviceOutcome> ProductionLine::Reap(bool all) {
  std::vector<std::unique_ptr<Job>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (all || (*it)->done) {
        ended.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<DeviceOutcome> outcomes;
  for (auto& job : ended) {
    // Joined with mutex_ released, because Complete needs it for its last step and would otherwise
    // never end. Outcomes keep the order in which the jobs were started.
    if (job->thread.joinable()) job->thread.join();
    outcomes.push_back(std::move(job->outcome));
  }
  return outcomes;
}

void ProductionLine::StopTaking() {
  stop_taking_ = true;
}

void ProductionLine::StopRunning(int signal_number) {
  stop_taking_ = true;
  std::lock_guard lock(mutex_);
  for (const auto& job : jobs_) {
    if (job->done) continue;
    // Kept only when a job in jobs_ is not done; otherwise the exit code is left to the outcomes.
    if (signal_number != 0) stop_signal_ = signal_number;
    job->run->Stop();
  }
}

int ProductionLine::ExitCode(const std::vector<DeviceOutcome>& outcomes, bool any_found) const {
  // A recorded signal outranks everything else, then comes finding no device, then a failed one:
  // two passes and one failure answer kExitDownloadFailed.
  if (const int signal_number = stop_signal_.load(); signal_number != 0)
    return ExitCodeOfSignal(signal_number);
  if (!any_found) return kExitDeviceNotFound;
  for (const auto& outcome : outcomes) {
    if (!outcome.ok) return kExitDownloadFailed;
  }
  // Every device passed, but a record is missing from the log: the run is not traceable.
  return log_failed_ ? kExitDownloadFailed : kExitPass;
}

int ProductionLine::RunAll() {
  const auto present = Present();
  if (present.empty()) {
    std::fprintf(stderr, "brindleiap-cli: no device with VID:PID %04X:%04X\n",
                 setup_.settings.vendor_id, setup_.settings.product_id);
    reporter_.Summary({});
    return kExitDeviceNotFound;
  }
  for (const auto& device : present) {
    if (stop_taking_) break;
    Start(device);
  }
  const auto outcomes = Reap(true);
  reporter_.Summary(outcomes);
  return ExitCode(outcomes, true);
}

int ProductionLine::RunFirst(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto present = Present();
  while (present.empty() && !stop_taking_) {
    // Rounded up, so a remaining 0.4 ms counts as 1 ms and does not end the wait early. A wait of
    // zero looks just once.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waiting in slices of at most 250 ms lets the loop notice stop_taking_ well before a long
    // deadline.
    inventory_.WaitForArrival(std::min(left, std::chrono::milliseconds(250)));
    present = Present();
  }
  if (present.empty()) {
    std::fprintf(stderr, "brindleiap-cli: no device with VID:PID %04X:%04X\n",
                 setup_.settings.vendor_id, setup_.settings.product_id);
    reporter_.Summary({});
    return kExitDeviceNotFound;
  }
  Start(present.front());
  const auto outcomes = Reap(true);
  reporter_.Summary(outcomes);
  return ExitCode(outcomes, true);
}

int ProductionLine::RunStation(const StationSettings& settings) {
  StationBook book(settings.rearm);
  std::vector<DeviceOutcome> outcomes;
  bool any_found = false;
  int started = 0;
  for (;;) {
    // Ended jobs are reported to the book before it is asked for devices to start, so Update works
    // from the current state.
    for (auto& outcome : Reap(false)) {
      book.Finished(outcome.device);
      outcomes.push_back(std::move(outcome));
    }
    const bool full = settings.count > 0 && started >= settings.count;
    if (stop_taking_ || full) {
      bool running = false;
      {
        std::lock_guard lock(mutex_);
        // A job that is done but not yet reaped still counts, so its outcome is collected before
        // the loop ends.
        running = !jobs_.empty();
      }
      if (!running) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const auto present = Present();
    any_found = any_found || !present.empty();
    for (const auto& device : book.Update(present, StationBook::Clock::now())) {
      // Checked again for each device, as several can appear in one pass: with a count of 3 and 2
      // started, two new devices lead to only one more job.
      if (settings.count > 0 && started >= settings.count) break;
      book.Started(device);
      Start(device);
      ++started;
    }
    inventory_.WaitForArrival(settings.poll);
  }
  reporter_.Summary(outcomes);
  return ExitCode(outcomes, any_found);
}

}  // namespace brindle::cli
