/*
 * Runs a download session on a worker thread and turns what it reports into tasks for the window's
 * thread. Progress is thinned out on the way, and log lines and the result flush the held-back
 * position first, so the window sees events in the order they happened. The posted tasks carry
 * their own copies of what they need, so they do not depend on the sink that posted them.
 */
#include "ui/download_runner.h"

#include <QString>
#include <string>
#include <utility>

#include "engine/config_block.h"
#include "service/window_history.h"

Q_LOGGING_CATEGORY(lcTrace, "brindleiap.trace", QtInfoMsg)

void CoalescedProgress::SetRange(std::int64_t upper) {
  // A position held back under the old range has to be posted before the new range, or it would
  // later be drawn against the wrong scale.
  Flush();
  calls_->Post([view = view_, upper] { view->ShowProgressRange(upper); });
}

void CoalescedProgress::SetPosition(std::int64_t position) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // No timer posts a held position; a later call or Flush() does. After a post at 0 ms, a position
  // at 5 ms is held, and one at 20 ms is posted in its place.
  if (now - last_post_ < kInterval) {
    held_ = position;
    return;
  }
  PostLocked(position, now);
}

void CoalescedProgress::Flush() {
  std::lock_guard lock(mutex_);
  if (held_) PostLocked(*held_, std::chrono::steady_clock::now());
}

void CoalescedProgress::PostLocked(std::int64_t position,
                                   std::chrono::steady_clock::time_point now) {
  // Whatever was held is now posted or outdated; left in place, the next Flush() would move the
  // bar back.
  held_.reset();
  last_post_ = now;
  calls_->Post([view = view_, position] { view->ShowProgressPosition(position); });
}

void WindowStatusLog::Append(std::string_view text) {
  if (std::this_thread::get_id() == window_thread_) {
    calls_->RunPending();
    append_(text);
    return;
  }
  progress_->Flush();
  // The text is copied because the caller's view may no longer be valid when the task runs.
  calls_->Post([append = append_, line = std::string(text)] { append(line); });
}

namespace {

// The job's own sinks on the worker thread, beside the progress.
class JobSinks final : public brindle::ImageChoiceSource, public brindle::DebugTrace {
 public:
  explicit JobSinks(std::shared_ptr<std::atomic<int>> radio_index)
      : radio_index_(std::move(radio_index)) {}

  int RadioIndex() override { return radio_index_->load(); }
  void Trace(std::string_view text) override {
    qCDebug(lcTrace).noquote()
        << QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  }

 private:
  std::shared_ptr<std::atomic<int>> radio_index_;
};

}  // namespace

void DownloadRunner::Start(brindle::DownloadSession& session, Job job) {
  // Assigning over a worker that is still joinable would wait here for it to end. The session is
  // captured by reference, the shared helpers by shared pointer, so those live as long as the
  // worker needs them.
  worker_ = std::jthread([&session, job = std::move(job), calls = calls_, progress = progress_,
                          tones = tones_, view = view_] {
    JobSinks sinks(job.radio_index);
    brindle::ConfigBlock config_block;
    // Without a history the record stays null: the request gets a null image_read and nothing is
    // finished below.
    const auto record = job.history ? job.history->Begin(job.image) : nullptr;
    const brindle::DownloadRequest request{
        .image = job.image,
        .image_choice = sinks,
        .progress = *progress,
        .trace = sinks,
        .trace_reports = lcTrace().isDebugEnabled(),
        .config_block = config_block,
        .image_read = record.get(),
    };
    const brindle::DownloadOutcome outcome = session.Run(request);
    const bool passed = outcome.passed();
    // The last position goes before the result, as the bar should be full when the icon shows.
    progress->Flush();
    calls->Post([view, passed] { view->ShowJobResult(passed); });
    if (record) {
      const auto connection = session.job_connection();
      record->Finish(outcome, connection.get(), job.radio_index->load(), job.vendor_id,
                     job.product_id, config_block.Bytes());
    }
    tones->Play(passed ? std::span<const Tone>(kPassTones) : std::span<const Tone>(kFailTones));
    calls->Post([view, passed] { view->OnWorkerEnded(passed); });
  });
}
