// A download on a worker thread, and the sinks that carry what it reports to the window's
// thread without ever waiting for it.
#pragma once

#include <QLoggingCategory>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "engine/download_session.h"
#include "engine/job_sinks.h"
#include "ui/gui_call_queue.h"
#include "ui/tone_player.h"

namespace brindle::service {
class WindowHistory;
}

Q_DECLARE_LOGGING_CATEGORY(lcTrace)

// What a download shows; called on the window's thread only, through the call queue.
class DownloadView {
 public:
  virtual void ShowProgressRange(std::int64_t upper) = 0;
  virtual void ShowProgressPosition(std::int64_t position) = 0;
  virtual void ShowJobResult(bool passed) = 0;
  // The worker's last act; it has ended or is about to, so it may be joined.
  virtual void OnWorkerEnded(bool passed) = 0;

 protected:
  ~DownloadView() = default;
};

// Progress posted to the window's thread without waiting, at most one position per interval:
// a job reports every block, far more often than a bar can be drawn. A held-back position is
// posted by the next Flush(), so the last one always reaches the bar.
class CoalescedProgress final : public brindle::ProgressSink {
 public:
  static constexpr std::chrono::milliseconds kInterval{16};  // about 60 a second

  CoalescedProgress(std::shared_ptr<GuiCallQueue> calls, DownloadView* view)
      : calls_(std::move(calls)), view_(view) {}

  void SetRange(std::int64_t upper) override;
  void SetPosition(std::int64_t position) override;
  // Posts the held-back position, if any. Call before posting anything that must come after it.
  void Flush();

 private:
  void PostLocked(std::int64_t position, std::chrono::steady_clock::time_point now);

  std::shared_ptr<GuiCallQueue> calls_;
  DownloadView* view_;  // used only inside posted tasks
  std::mutex mutex_;
  std::optional<std::int64_t> held_;
  std::chrono::steady_clock::time_point last_post_{};
};

// The Status pane as the session's log. On the window's thread it appends at once, after
// what other threads queued before (so that the order holds); from other threads it posts,
// behind the progress posted so far, and never waits: the removal watch must not block on the
// window's thread, which may be closing that watch.
class WindowStatusLog final : public brindle::StatusLog {
 public:
  using PaneAppend = std::function<void(std::string_view)>;  // window's thread only

  WindowStatusLog(std::shared_ptr<GuiCallQueue> calls, std::shared_ptr<CoalescedProgress> progress,
                  PaneAppend append)
      : calls_(std::move(calls)),
        progress_(std::move(progress)),
        append_(std::move(append)),
        window_thread_(std::this_thread::get_id()) {}

  void Append(std::string_view text) override;

 private:
  std::shared_ptr<GuiCallQueue> calls_;
  std::shared_ptr<CoalescedProgress> progress_;
  PaneAppend append_;
  std::thread::id window_thread_;
};

// Runs one session job at a time on its own thread; the job's sinks, its tones and the
// closing post are here. Everything for the window goes through the call queue, which drops
// it once the window has closed the queue, so the worker never waits on a window that is gone.
class DownloadRunner {
 public:
  struct Job {
    std::filesystem::path image;  // empty when there is nothing that could be opened
    std::shared_ptr<std::atomic<int>> radio_index;  // the window's choice, read at each attempt
    std::shared_ptr<brindle::service::WindowHistory> history;  // none: the download is not recorded
    std::uint32_t vendor_id = 0;  // the IDs the device was found by, for the record
    std::uint32_t product_id = 0;
  };

  DownloadRunner(std::shared_ptr<GuiCallQueue> calls, std::shared_ptr<CoalescedProgress> progress,
                 std::shared_ptr<TonePlayer> tones, DownloadView* view)
      : calls_(std::move(calls)),
        progress_(std::move(progress)),
        tones_(std::move(tones)),
        view_(view) {}

  // Starts `session`'s job on a new worker. Throws std::system_error when no thread starts.
  // The session must outlive the worker: Join() before it goes.
  void Start(brindle::DownloadSession& session, Job job);

  bool running() const { return worker_.joinable(); }
  void Join() {
    if (worker_.joinable()) worker_.join();
  }

 private:
  std::shared_ptr<GuiCallQueue> calls_;
  std::shared_ptr<CoalescedProgress> progress_;
  std::shared_ptr<TonePlayer> tones_;
  DownloadView* view_;
  std::jthread worker_;
};
