/*
 * Lets job threads report without waiting for the inner reporter: each call is queued with copies
 * of its arguments, and one writer thread replays the queue in order. The mutex guards the queue,
 * the waiting progress positions and both flags. Destruction delivers what is still queued before
 * it joins the writer.
 */
#include "line/queued_reporter.h"

namespace brindle::line {

// Deliver may run at once, so the members it uses must be declared before writer_.
QueuedReporter::QueuedReporter(ProductionReporter& inner)
    : inner_(inner), writer_([this] { Deliver(); }) {}

QueuedReporter::~QueuedReporter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, or the writer could miss it between testing its condition and going to
    // sleep.
    closing_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void QueuedReporter::Post(std::function<void()> event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  wake_.notify_one();
}

void QueuedReporter::Found(const InventoryDevice& device) {
  Post([this, device] { inner_.Found(device); });
}

void QueuedReporter::Status(const InventoryDevice& device, std::string_view text,
                            const std::vector<std::string>& lines) {
  // The text is copied because the caller's view may be gone by the time the event runs.
  Post([this, device, text = std::string(text), lines] { inner_.Status(device, text, lines); });
}

void QueuedReporter::Progress(const InventoryDevice& device, std::int64_t bytes,
                              std::int64_t total) {
  {
    std::lock_guard lock(mutex_);
    // One waiting event per node: if 1000 of 5000 waits and 2000, then 3000 arrive, the inner
    // reporter hears only 3000.
    const auto [it, fresh] = positions_.try_emplace(device.node, Position{device, bytes, total});
    if (!fresh) {
      // One already waits in the queue: it will carry this newer position.
      it->second.bytes = bytes;
      it->second.total = total;
      return;
    }
    events_.push_back([this, node = device.node] {
      Position position;
      {
        std::lock_guard inner_lock(mutex_);
        const auto found = positions_.find(node);
        if (found == positions_.end()) return;
        position = std::move(found->second);
        // Once erased, the next Progress for this node queues a new event.
        positions_.erase(found);
      }
      inner_.Progress(position.device, position.bytes, position.total);
    });
  }
  wake_.notify_one();
}

void QueuedReporter::Result(const DeviceOutcome& outcome) {
  Post([this, outcome] { inner_.Result(outcome); });
}

void QueuedReporter::Counts(const Tally& tally) {
  Post([this, tally] { inner_.Counts(tally); });
}

void QueuedReporter::Notice(std::string_view text) {
  Post([this, text = std::string(text)] { inner_.Notice(text); });
}

void QueuedReporter::Busy(const InventoryDevice& device) {
  Post([this, device] { inner_.Busy(device); });
}

void QueuedReporter::Rearming(const InventoryDevice& device, std::chrono::milliseconds rearm) {
  Post([this, device, rearm] { inner_.Rearming(device, rearm); });
}

void QueuedReporter::Left(const InventoryDevice& device, bool mid_job) {
  Post([this, device, mid_job] { inner_.Left(device, mid_job); });
}

void QueuedReporter::Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) {
  Post([this, outcomes, records_lost] { inner_.Summary(outcomes, records_lost); });
}

void QueuedReporter::Flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, as the last event may still be running. Calling this from the
  // inner reporter would therefore wait forever.
  drained_.wait(lock, [this] { return events_.empty() && !delivering_; });
}

void QueuedReporter::Deliver() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !events_.empty(); });
    if (events_.empty()) return;  // closing, and everything handed on
    std::function<void()> event = std::move(events_.front());
    events_.pop_front();
    delivering_ = true;
    // Unlocked so that jobs can post meanwhile, and because a progress event takes this mutex
    // itself.
    lock.unlock();
    event();
    lock.lock();
    delivering_ = false;
    if (events_.empty()) drained_.notify_all();
  }
}

}  // namespace brindle::line
