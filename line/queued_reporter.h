// Hands a line's events to another reporter on a thread of its own, so that a slow reader
// (a stalled pipe, a busy window) never holds up a job. Progress is the only event that may
// be dropped: a device's newest position replaces one not yet handed on. Every other event
// is kept, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "line/line_events.h"

namespace brindle::line {

class QueuedReporter final : public ProductionReporter {
 public:
  explicit QueuedReporter(ProductionReporter& inner);
  // Hands on everything queued, then ends the thread.
  ~QueuedReporter() override;
  QueuedReporter(const QueuedReporter&) = delete;
  QueuedReporter& operator=(const QueuedReporter&) = delete;

  void Found(const InventoryDevice& device) override;
  void Status(const InventoryDevice& device, std::string_view text,
              const std::vector<std::string>& lines) override;
  void Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) override;
  void Result(const DeviceOutcome& outcome) override;
  void Counts(const Tally& tally) override;
  void Notice(std::string_view text) override;
  void Busy(const InventoryDevice& device) override;
  void Left(const InventoryDevice& device, bool mid_job) override;
  void Rearming(const InventoryDevice& device, std::chrono::milliseconds rearm) override;
  void Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) override;

  // Blocks until every event queued so far has been handed on.
  void Flush();

 private:
  struct Position {
    InventoryDevice device;
    std::int64_t bytes = 0;
    std::int64_t total = 0;
  };

  void Post(std::function<void()> event);
  void Deliver();

  ProductionReporter& inner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::function<void()>> events_;
  std::map<std::string, Position> positions_;  // unsent progress, by node
  bool delivering_ = false;
  bool closing_ = false;
  std::thread writer_;  // last: it reads the members above
};

}  // namespace brindle::line
