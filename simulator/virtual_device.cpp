/*
 * Plays the device side of a block download: it takes command reports, tracks the transfer, and
 * answers status requests with its state and the block it wants next. OnOutputReport and
 * OnStatusRequest count each call and first let the scenario fail it; only then does Apply change
 * the state or CurrentStatus produce an answer. The answers therefore depend on how many calls
 * came before. NextSendFails and PeekStatus look without counting.
 */
#include "simulator/virtual_device.h"

namespace brindle {

namespace {

// State a device shows while it works on something; anything but 1, 4 and 8 means "not ready".
constexpr std::uint8_t kStateBusy = 2;

// A `first` of 0 or less switches the window off; first 3 with count 2 covers calls 3 and 4.
bool InWindow(int index, int first, int count) {
  return first > 0 && index >= first && index < first + count;
}

}  // namespace

VirtualDeviceModel::VirtualDeviceModel(Scenario scenario, ModelOptions options)
    : scenario_(scenario), options_(options) {}

void VirtualDeviceModel::Record(Direction direction, std::span<const std::uint8_t> bytes,
                                bool delivered) {
  if (!options_.record_reports) return;
  reports_.push_back({direction, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), delivered});
}

bool VirtualDeviceModel::OnOutputReport(std::span<const std::uint8_t> report) {
  // Counted before the test, so refused reports use up the window too; NextSendFails looks at
  // sends_ + 1 for the same reason.
  ++sends_;
  if (removed_ || InWindow(sends_, scenario_.fail_send_at, scenario_.fail_send_count)) {
    Record(Direction::Output, report, false);
    return false;
  }
  const auto command = DecodeCommand(report);
  if (command && command->code == static_cast<std::uint8_t>(Command::DNLOAD) &&
      command->block_number == scenario_.remove_at_block && command->length > 0) {
    // The block that triggers the removal is neither applied nor delivered. An empty block never
    // triggers it.
    removed_ = true;
    Record(Direction::Output, report, false);
    return false;
  }
  Record(Direction::Output, report, true);
  // A real device takes any well-formed transfer; what it cannot make sense of, it ignores.
  if (command) Apply(*command);
  return true;
}

void VirtualDeviceModel::Apply(const DecodedCommand& command) {
  switch (static_cast<Command>(command.code)) {
    case Command::SETIMGTYPE:
      image_type_ = static_cast<ImageType>(command.image_type);
      downloading_ = false;
      break;
    case Command::DNLOAD:
      AcceptBlock(command);
      break;
    case Command::CLRSTATUS:
    case Command::ABORT:
      downloading_ = false;
      break;
  }
}

void VirtualDeviceModel::AcceptBlock(const DecodedCommand& command) {
  downloading_ = true;
  if (command.length == 0) completed_ = true;
  // A repeated or skipped block adds nothing to image, digest or byte count: with 5 expected, a
  // second 4 leaves 5 expected. It still sets last_block_ and the state below.
  if (command.block_number == expected_block_) {
    if (options_.keep_image) image_.insert(image_.end(), command.data.begin(), command.data.end());
    digest_.Add(command.data);
    received_bytes_ += command.length;
    ++expected_block_;
  }
  last_block_ = command.block_number;
  state_ =
      command.block_number == scenario_.error_after_block ? STATE_dfuERROR : STATE_dfuDNLOAD_IDLE;
  if (command.block_number == scenario_.wrong_ack_block)
    wrong_acks_left_ = scenario_.wrong_ack_count;
}

// Uses up busy reads and wrong acknowledgements, so call it once for each answered request.
DeviceStatus VirtualDeviceModel::CurrentStatus() {
  DeviceStatus status{
      .chip_revision = scenario_.chip_revision, .state = state_, .next_block = expected_block_};
  if (!downloading_) {
    ++handshake_reads_;
    // With busy_attempts 2, reads 1 and 2 are busy and read 3 is idle.
    const bool busy = scenario_.never_ready || handshake_reads_ <= scenario_.busy_attempts;
    status.state =
        !busy ? STATE_dfuIDLE : (scenario_.never_ready ? STATE_dfuERROR : scenario_.busy_state);
    return status;
  }
  // A negative stop_ack_block disables this. It comes first, so wrong acknowledgements are not
  // used up meanwhile.
  if (scenario_.stop_ack_block >= 0 && last_block_ >= scenario_.stop_ack_block) {
    status.state = kStateBusy;
  } else if (wrong_acks_left_ > 0) {
    --wrong_acks_left_;
    status.next_block = static_cast<std::uint16_t>(last_block_);  // names the block just sent
  }
  return status;
}

bool VirtualDeviceModel::NextSendFails() const {
  // Cannot foresee a removal at a block, which depends on the report's content.
  return removed_ || InWindow(sends_ + 1, scenario_.fail_send_at, scenario_.fail_send_count);
}

void VirtualDeviceModel::PeekStatus(std::span<std::uint8_t> buffer) const {
  EncodeStatus(buffer, {.chip_revision = scenario_.chip_revision,
                        .state = downloading_ ? state_ : STATE_dfuIDLE,
                        .next_block = expected_block_});
}

bool VirtualDeviceModel::OnStatusRequest(std::span<std::uint8_t> buffer) {
  ++reads_;
  if (removed_ || InWindow(reads_, scenario_.fail_read_at, scenario_.fail_read_count)) {
    Record(Direction::Input, {}, false);
    return false;
  }
  // `buffer` must hold at least kStatusReportSize bytes, and is filled before Record copies it.
  EncodeStatus(buffer, CurrentStatus());
  Record(Direction::Input, buffer.first(kStatusReportSize), true);
  return true;
}

}  // namespace brindle
