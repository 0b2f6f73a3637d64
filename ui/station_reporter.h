// Hands a line's events to a reporter that lives on the window's thread. Each event waits for
// the window to take it, so that the brindle::line::QueuedReporter in front merges a device's
// progress while the window is busy; once the window closes the call queue, events are dropped and
// no one waits.
#pragma once

#include <memory>

#include "line/line_events.h"
#include "ui/gui_call_queue.h"

class GuiThreadReporter final : public brindle::line::ProductionReporter {
 public:
  GuiThreadReporter(std::shared_ptr<GuiCallQueue> calls,
                    brindle::line::ProductionReporter& window_side)
      : calls_(std::move(calls)), inner_(window_side) {}

  void Found(const brindle::InventoryDevice& device) override;
  void Status(const brindle::InventoryDevice& device, std::string_view text,
              const std::vector<std::string>& lines) override;
  void Progress(const brindle::InventoryDevice& device, std::int64_t bytes,
                std::int64_t total) override;
  void Result(const brindle::line::DeviceOutcome& outcome) override;
  void Counts(const brindle::line::Tally& tally) override;
  void Notice(std::string_view text) override;
  void Busy(const brindle::InventoryDevice& device) override;
  void Left(const brindle::InventoryDevice& device, bool mid_job) override;
  void Rearming(const brindle::InventoryDevice& device, std::chrono::milliseconds rearm) override;
  void Summary(const std::vector<brindle::line::DeviceOutcome>& outcomes,
               int records_lost) override;

 private:
  std::shared_ptr<GuiCallQueue> calls_;
  brindle::line::ProductionReporter& inner_;
};
