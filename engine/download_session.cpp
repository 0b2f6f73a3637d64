/*
 * Holds one device connection and runs at most one job on it, while stops, disconnects and
 * removals may arrive on other threads. Each of those takes what it needs out of the shared state
 * under mutex_, then logs, closes and calls back with the lock released. Run gives the job its own
 * references, so the session can let go of the device while the job winds down, and afterwards
 * merges the job's result with the stop and removal flags set meanwhile.
 */
#include "engine/download_session.h"

#include <optional>
#include <utility>

#include "engine/download_job.h"
#include "engine/operator_lines.h"
#include "engine/tracing_link.h"

namespace brindle {

// The link closes before the clock is interrupted, so a job roused from a wait finds it already
// closed. Either pointer may be null.
void DownloadSession::Released::Finish() const {
  if (connection) connection->Close();
  if (job_clock) job_clock->Interrupt();
}

DownloadSession::~DownloadSession() {
  Disconnect();
}

bool DownloadSession::Connect(std::uint32_t vendor_id, std::uint32_t product_id,
                              std::function<void()> on_removed) {
  std::shared_ptr<DeviceConnection> found = finder_.Find(vendor_id, product_id, log_);
  if (!found) {
    // A device that another program holds is there: the finder has said who holds it.
    if (!finder_.LastFindWasBusy()) log_.Append(kDeviceNotFoundLine);
    return false;
  }
  // Declared ahead of the locked block, so that the old references are dropped only after mutex_
  // is released.
  Released previous;
  std::shared_ptr<DeviceConnection> retired;
  {
    std::lock_guard lock(mutex_);
    previous = TakeConnectionLocked();
    retired = std::exchange(retired_, nullptr);
    connection_ = found;
    on_removed_ = std::move(on_removed);
  }
  previous.Finish();
  // Only this connection's own removal counts; a later one replaces it.
  found->SetRemovalHandler(
      [this, which = std::weak_ptr<DeviceConnection>(found)] { OnRemoved(which); });
  log_.Append(kFindDeviceLine);
  return true;
}

void DownloadSession::Disconnect() {
  Released released;
  std::shared_ptr<DeviceConnection> retired;
  {
    std::lock_guard lock(mutex_);
    released = TakeConnectionLocked();
    retired = std::exchange(retired_, nullptr);
  }
  released.Finish();
}

bool DownloadSession::StopRunningJob() {
  Released released;
  std::shared_ptr<DeviceConnection> job_connection;
  std::shared_ptr<InterruptibleClock> job_clock;
  {
    std::lock_guard lock(mutex_);
    // The gate is asked under the lock, so job_ cannot be reset between the check and the stop.
    if (!job_ || !job_->gate.Stop()) return false;
    job_->stopped = true;
    job_connection = job_->connection;
    job_clock = job_->clock;
    // The session may have connected to another device since the job began; that one is kept, and
    // only the job's own connection closes.
    if (connection_ == job_connection) released = TakeConnectionLocked();
  }
  // Written outside the lock, since a log may run its own queued work (which may ask this
  // session again), but before the link closes, so that it stands before the failure lines.
  log_.Append(kStoppedByOperatorLine);
  // When the session still held this connection, released closes and interrupts the same pair
  // again below, so both calls must bear repeating.
  job_connection->Close();
  job_clock->Interrupt();
  released.Finish();
  return true;
}

std::shared_ptr<DeviceConnection> DownloadSession::job_connection() const {
  std::lock_guard lock(mutex_);
  return job_connection_.lock();
}

bool DownloadSession::connected() const {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

bool DownloadSession::job_running() const {
  std::lock_guard lock(mutex_);
  return job_ != nullptr;
}

std::shared_ptr<DeviceConnection> DownloadSession::connection() const {
  std::lock_guard lock(mutex_);
  return connection_;
}

DownloadOutcome DownloadSession::Run(const DownloadRequest& request) {
  auto job = std::make_shared<Job>();
  {
    std::lock_guard lock(mutex_);
    if (job_) return {};
    // Set after the check for a running job, so a refused second start leaves it alone, but before
    // the check for a device, so a start without one clears it.
    job_connection_ = connection_;
    if (!connection_) return {};
    job->connection = connection_;
    job->clock = std::make_shared<InterruptibleClock>();
    job_ = job;
  }
  log_.Append(kStartLine);
  // Lives until Run returns, since the job keeps only a reference to the link it is given.
  std::optional<TracingLink> tracing;
  DeviceLink* link = job->connection.get();
  if (request.trace_reports) link = &tracing.emplace(*link, request.trace);
  const JobContext context{
      .image = request.image,
      .link = *link,
      .log = log_,
      .progress = request.progress,
      .image_choice = request.image_choice,
      .trace = request.trace,
      .clock = *job->clock,
      .config_block = request.config_block,
      .image_read = request.image_read,
      .stop_gate = &job->gate,
  };
  CDownloadJob download(context);
  const bool passed = download.Run();
  if (!passed) log_.Append(kBurnFailLine);
  DownloadOutcome outcome = download.outcome();

  bool unplugged = false;
  {
    std::lock_guard lock(mutex_);
    unplugged = job->unplugged;
    // A device pulled after the job passed does not mark the outcome, though the unplugged line is
    // still logged.
    outcome.device_removed = unplugged && !passed;
    // A stop closes the link, so the job itself reports some link failure; the kind is replaced
    // and the line cleared so that Reason gives the stop's text.
    if (job->stopped && !passed) {
      outcome.kind = OutcomeKind::Stopped;
      outcome.failing_line.clear();
    }
    // Reset under the same lock that read the flags: a removal either set unplugged in time to be
    // logged here, or finds no job and logs itself.
    job_.reset();
  }
  // The job's lines stay together; a removal it ran into is told after them.
  if (unplugged) log_.Append(kDeviceUnplugedLine);
  return outcome;
}

void DownloadSession::OnRemoved(const std::weak_ptr<DeviceConnection>& which) {
  Released released;
  std::function<void()> notify;
  bool log_now = false;
  {
    std::lock_guard lock(mutex_);
    const std::shared_ptr<DeviceConnection> gone = which.lock();
    if (!gone || gone != connection_) return;  // already let go of
    released = TakeConnectionLocked();
    // This runs inside the connection's own handler, where its last reference must not go.
    retired_ = gone;
    if (job_ && job_->connection == gone) {
      job_->unplugged = true;
    } else {
      log_now = true;
    }
    // Copied under the lock, because Connect may replace the handler before it is called.
    notify = on_removed_;
  }
  if (log_now) log_.Append(kDeviceUnplugedLine);
  released.Finish();
  if (notify) notify();
}

// The caller must hold mutex_, and must call Finish on the result after releasing it. The clock is
// set only if the job runs on this very connection, so a job on an earlier device is not
// interrupted.
DownloadSession::Released DownloadSession::TakeConnectionLocked() {
  Released released;
  released.connection = std::exchange(connection_, nullptr);
  if (released.connection && job_ && job_->connection == released.connection)
    released.job_clock = job_->clock;
  return released;
}

}  // namespace brindle
