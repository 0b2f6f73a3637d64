/*
 * Carries each line event from the thread that raised it to the window's reporter by handing a
 * closure to GuiCallQueue::Call. Because Call keeps the caller waiting, events from one thread
 * reach inner_ in the order they were raised, and the closures can refer to the arguments in
 * place; a queue that returned early would need copies of the views, vectors and outcomes.
 */
#include "ui/station_reporter.h"

// The arguments live on the calling thread until the call returns: captured by reference.
void GuiThreadReporter::Found(const brindle::InventoryDevice& device) {
  calls_->Call([&] { inner_.Found(device); });
}

void GuiThreadReporter::Status(const brindle::InventoryDevice& device, std::string_view text,
                               const std::vector<std::string>& lines) {
  // A status without lines gives the window nothing to show, so the line's thread is not made to
  // wait for it.
  if (lines.empty()) return;
  calls_->Call([&] { inner_.Status(device, text, lines); });
}

void GuiThreadReporter::Progress(const brindle::InventoryDevice& device, std::int64_t bytes,
                                 std::int64_t total) {
  calls_->Call([&] { inner_.Progress(device, bytes, total); });
}

void GuiThreadReporter::Result(const brindle::line::DeviceOutcome& outcome) {
  calls_->Call([&] { inner_.Result(outcome); });
}

void GuiThreadReporter::Counts(const brindle::line::Tally& tally) {
  calls_->Call([&] { inner_.Counts(tally); });
}

void GuiThreadReporter::Notice(std::string_view text) {
  calls_->Call([&] { inner_.Notice(text); });
}

void GuiThreadReporter::Busy(const brindle::InventoryDevice& device) {
  calls_->Call([&] { inner_.Busy(device); });
}

void GuiThreadReporter::Rearming(const brindle::InventoryDevice& device,
                                 std::chrono::milliseconds rearm) {
  calls_->Call([&] { inner_.Rearming(device, rearm); });
}

void GuiThreadReporter::Left(const brindle::InventoryDevice& device, bool mid_job) {
  calls_->Call([&] { inner_.Left(device, mid_job); });
}

void GuiThreadReporter::Summary(const std::vector<brindle::line::DeviceOutcome>& outcomes,
                                int records_lost) {
  calls_->Call([&] { inner_.Summary(outcomes, records_lost); });
}
