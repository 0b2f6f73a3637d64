// The sequence around a download that both front ends share: find the device and watch for
// its removal, then run the job as often as wanted and write the closing lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/config_block.h"
#include "engine/device_connection.h"
#include "engine/download_job.h"
#include "engine/download_outcome.h"
#include "engine/image_source.h"
#include "engine/job_sinks.h"
#include "engine/system_clock.h"

namespace brindle {

// One download, beside the device: the image, where its type comes from, and where the job
// reports to.
struct DownloadRequest {
  ImageSource image;
  ImageChoiceSource& image_choice;
  ProgressSink& progress;
  DebugTrace& trace;
  bool trace_reports = false;  // hex-dump every report into `trace`
  // Filled when the choice is the software configuration; the caller may inspect it after.
  ConfigBlock& config_block;
  // Sees the bytes of an image read from its file; none when null.
  ImageReadSink* image_read = nullptr;
};

class DownloadSession {
 public:
  // `log` is written from the caller's thread, the job's thread and the removal watch's
  // thread, so it must take text from any thread. It is never called with the session's lock
  // held, so it may call the session back.
  DownloadSession(DeviceFinder& finder, StatusLog& log) : finder_(finder), log_(log) {}
  ~DownloadSession();
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  // Searches for the device and holds it. Logs the search's own lines and then whether it was
  // found. `on_removed` runs on any thread when the held device goes away, after the session
  // has let go of it; it must only hand the news on.
  bool Connect(std::uint32_t vendor_id, std::uint32_t product_id,
               std::function<void()> on_removed = {});

  // Lets go of the device; a job running on it fails through its own paths.
  void Disconnect();

  // Ends a running job at the operator's wish: logs that, then lets go of the device. Answers
  // false, and logs nothing, when no job is running any more, or the running one has sent
  // every block and is closing (it passes).
  bool StopRunningJob();

  bool connected() const;
  bool job_running() const;
  std::shared_ptr<DeviceConnection> connection() const;
  // The connection the running job uses, or the last job used (the one held when it was
  // asked to start); null when there was none or it is gone.
  std::shared_ptr<DeviceConnection> job_connection() const;

  // One download into the held device; blocks until the job has ended. Logs the opening line,
  // the job's lines, "Burn fail" on failure, and the unplugged line when the device went away
  // meanwhile. One job at a time: a second one, or one without a device, ends as CannotOpen
  // at once. A job that StopRunningJob ended, and did not pass, ends as Stopped.
  DownloadOutcome Run(const DownloadRequest& request);

 private:
  struct Job {
    std::shared_ptr<DeviceConnection> connection;
    std::shared_ptr<InterruptibleClock> clock;
    bool unplugged = false;
    bool stopped = false;
    StopGate gate;
  };

  // What letting go of the held connection leaves to do once mutex_ is released: closing may
  // wait for the removal watch, which may itself be waiting for mutex_.
  struct Released {
    std::shared_ptr<DeviceConnection> connection;
    std::shared_ptr<InterruptibleClock> job_clock;  // set when a job runs on it
    void Finish() const;
  };

  void OnRemoved(const std::weak_ptr<DeviceConnection>& which);
  Released TakeConnectionLocked();

  DeviceFinder& finder_;
  StatusLog& log_;
  mutable std::mutex mutex_;
  std::shared_ptr<DeviceConnection> connection_;
  std::function<void()> on_removed_;
  // A connection whose removal handler let go of it is dropped later, on another thread: its
  // last reference must not die inside its own handler.
  std::shared_ptr<DeviceConnection> retired_;
  std::shared_ptr<Job> job_;
  std::weak_ptr<DeviceConnection> job_connection_;
};

}  // namespace brindle
