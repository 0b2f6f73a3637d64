/*
 * Keeps the station's rows in a vector and applies each device event to the newest row of the same
 * identity, answering that row's index. A newly found device takes three steps in order:
 * GivingWayTo, Remove for each index answered, then Add. Leaving either marks the row gone or
 * answers it for removal. Indices hold only until the next Remove, and StageText turns a row's
 * state and counts into the operator's text.
 */
#include "line/station_board.h"

#include <algorithm>

namespace brindle::line {

std::optional<std::size_t> StationBoard::IndexOfDevice(const InventoryDevice& device) const {
  const std::string identity = IdentityOf(device);
  // The newest row of the device: an earlier one may still wait to be cleared.
  for (std::size_t i = rows_.size(); i-- > 0;) {
    if (IdentityOf(rows_[i].device) == identity) return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> StationBoard::GivingWayTo(const InventoryDevice& device) const {
  const std::string identity = IdentityOf(device);
  std::vector<std::size_t> indices;
  // From the back, so that removing in the order answered keeps the rest valid: with 4 and 1,
  // erasing row 4 leaves row 1 where it was.
  for (std::size_t i = rows_.size(); i-- > 0;) {
    const StationRow& row = rows_[i];
    // An empty port matches nothing, or devices without a known port would displace each other.
    // The row must also be gone: a board still plugged in keeps its row.
    const bool same_port = !device.port.empty() && row.device.port == device.port && row.gone;
    if (IdentityOf(row.device) == identity || same_port) indices.push_back(i);
  }
  return indices;
}

void StationBoard::Add(const InventoryDevice& device, Clock::time_point now) {
  StationRow row;
  row.device = device;
  row.found = now;
  rows_.push_back(std::move(row));
}

std::optional<std::size_t> StationBoard::Progress(const InventoryDevice& device, std::int64_t bytes,
                                                  std::int64_t total) {
  const auto index = IndexOfDevice(device);
  // Any state but Running counts as finished, so late progress can't alter a row that is Busy or
  // has its result; the index is answered all the same.
  if (index && !rows_[*index].finished()) {
    rows_[*index].bytes = bytes;
    rows_[*index].total = total;
  }
  return index;
}

std::optional<std::size_t> StationBoard::Step(const InventoryDevice& device,
                                              const std::string& line) {
  const auto index = IndexOfDevice(device);
  if (index && !rows_[*index].finished()) rows_[*index].step = line;
  return index;
}

std::optional<std::size_t> StationBoard::Result(const DeviceOutcome& outcome) {
  const auto index = IndexOfDevice(outcome.device);
  if (!index) return std::nullopt;
  StationRow& row = rows_[*index];
  row.state = outcome.passed()    ? StationRow::State::Passed
              : outcome.stopped() ? StationRow::State::Stopped
                                  : StationRow::State::Failed;
  row.seconds = outcome.seconds;
  // The last progress may have been merged away by a queue that passes on only the newest:
  // the outcome's count is the final one.
  if (outcome.download.bytes_to_send > 0) {
    // With nothing to send, the row keeps the counts of its last progress.
    row.bytes = static_cast<std::int64_t>(outcome.download.bytes_acknowledged);
    row.total = static_cast<std::int64_t>(outcome.download.bytes_to_send);
  }
  if (!outcome.passed()) row.last_error = outcome.LastError();
  return index;
}

std::optional<std::size_t> StationBoard::Rearming(const InventoryDevice& device,
                                                  std::chrono::milliseconds rearm,
                                                  Clock::time_point now) {
  auto index = IndexOfDevice(device);
  if (!index) {
    Add(device, now);
    // Add appends, so the new row is the last one.
    index = rows_.size() - 1;
  } else if (rows_[*index].state == StationRow::State::Running ||
             rows_[*index].state == StationRow::State::Failed) {
    // A job still running, or a failure, keeps what it shows: the failure is what to act on.
    return std::nullopt;
  }
  StationRow& row = rows_[*index];
  row.state = StationRow::State::Rearming;
  row.rearm = rearm;
  return index;
}

std::optional<std::size_t> StationBoard::Busy(const InventoryDevice& device) {
  const auto index = IndexOfDevice(device);
  if (index) rows_[*index].state = StationRow::State::Busy;
  return index;
}

std::optional<std::size_t> StationBoard::Leaving(const InventoryDevice& device, bool mid_job) {
  const auto index = IndexOfDevice(device);
  if (!index) return std::nullopt;
  StationRow& row = rows_[*index];
  // A job cut off by unplugging may already have its Failed result here; mid_job still keeps that
  // row on show. Without it, only a row yet to finish stays.
  if (mid_job || !row.finished()) {
    row.gone = true;
    return std::nullopt;
  }
  return index;
}

std::vector<std::size_t> StationBoard::Clearable() const {
  std::vector<std::size_t> indices;
  for (std::size_t i = rows_.size(); i-- > 0;) {
    // A gone row still Running is left out until its result arrives.
    if (rows_[i].gone && rows_[i].finished()) indices.push_back(i);
  }
  return indices;
}

void StationBoard::Remove(std::size_t index) {
  if (index < rows_.size()) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
}

namespace {

std::string Blocks(std::int64_t bytes) {
  // Rounds up to whole 1024-byte blocks: 1 byte gives 1, 1024 give 1, 1025 give 2.
  return std::to_string((bytes + 1023) / 1024);
}

std::string Seconds(std::chrono::milliseconds time) {
  // Rounds to the nearest tenth and drops a zero tenth: 1250 ms gives 13 tenths, "1.3", and 2000
  // ms gives "2".
  const auto tenths = (time.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 == 0 ? "" : "." + std::to_string(tenths % 10));
}

}  // namespace

std::string StageText(const StationRow& row) {
  switch (row.state) {
    case StationRow::State::Busy:
      return "held by another program";
    case StationRow::State::Passed:
      return "done - remove the board";
    case StationRow::State::Failed:
      return "failed - remove the board";
    case StationRow::State::Stopped:
      return "stopped - remove the board";
    case StationRow::State::Rearming:
      return "flashed; unplug for " + Seconds(row.rearm) + " s to flash again";
    case StationRow::State::Running:
      break;
  }
  // Only a Running row gets this far; once its result is in, the texts above take over.
  if (row.gone) return "unplugged during the download";
  if (row.total > 0) return "writing " + Blocks(row.bytes) + "/" + Blocks(row.total);
  return row.step.empty() ? "waiting" : "handshake";
}

}  // namespace brindle::line
