#include "simulator/virtual_device.h"

#include <charconv>

namespace brindle {

namespace {

// State a device shows while it works on something; anything but 1, 4 and 8 means "not ready".
constexpr std::uint8_t kStateBusy = 2;

bool ParseInt(std::string_view text, int min, int max, int& out) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
    return false;
  }
  out = value;
  return true;
}

// "N" or "N:M" into first and second; second keeps its default when absent.
bool ParsePair(std::string_view text, int min_first, int max_second, int& first, int& second) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return ParseInt(text, min_first, 1 << 30, first);
  return ParseInt(text.substr(0, colon), min_first, 1 << 30, first) &&
         ParseInt(text.substr(colon + 1), 0, max_second, second);
}

bool ApplyItem(std::string_view name, std::string_view value, bool has_value, Scenario& s) {
  int n = 0;
  if (name == "ok") return !has_value;
  if (name == "never-ready") return !has_value && (s.never_ready = true);
  if (!has_value) return false;
  if (name == "busy") {
    int state = s.busy_state;
    if (!ParsePair(value, 0, 255, s.busy_attempts, state)) return false;
    s.busy_state = static_cast<std::uint8_t>(state);
    return true;
  }
  if (name == "chip-rev") {
    if (!ParseInt(value, 0, 15, n)) return false;
    s.chip_revision = static_cast<std::uint8_t>(n);
    return true;
  }
  if (name == "fail-send") return ParsePair(value, 1, 1 << 30, s.fail_send_at, s.fail_send_count);
  if (name == "fail-read") return ParsePair(value, 1, 1 << 30, s.fail_read_at, s.fail_read_count);
  if (name == "wrong-ack")
    return ParsePair(value, 0, 1 << 30, s.wrong_ack_block, s.wrong_ack_count);
  if (name == "error-after") return ParseInt(value, 0, 0xFFFF, s.error_after_block);
  if (name == "stop-ack") return ParseInt(value, 0, 0xFFFF, s.stop_ack_block);
  if (name == "remove-at") return ParseInt(value, 0, 0xFFFF, s.remove_at_block);
  if (name == "latency") {
    if (!ParseInt(value, 0, 60000, n)) return false;
    s.latency = std::chrono::milliseconds(n);
    return true;
  }
  return false;
}

bool InWindow(int index, int first, int count) {
  return first > 0 && index >= first && index < first + count;
}

}  // namespace

std::optional<Scenario> Scenario::Parse(std::string_view text, std::string* error) {
  Scenario scenario;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto equals = item.find('=');
    const bool has_value = equals != std::string_view::npos;
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = has_value ? item.substr(equals + 1) : std::string_view{};
    if (!ApplyItem(name, value, has_value, scenario)) {
      if (error) *error = "invalid scenario item '" + std::string(item) + "'";
      return std::nullopt;
    }
  }
  return scenario;
}

void Fnv1a64::Add(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    value_ ^= b;
    value_ *= 0x100000001b3ULL;
  }
}

VirtualDeviceModel::VirtualDeviceModel(Scenario scenario, ModelOptions options)
    : scenario_(scenario), options_(options) {}

void VirtualDeviceModel::Record(Direction direction, std::span<const std::uint8_t> bytes,
                                bool delivered) {
  if (!options_.record_reports) return;
  reports_.push_back({direction, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), delivered});
}

bool VirtualDeviceModel::OnOutputReport(std::span<const std::uint8_t> report) {
  ++sends_;
  if (removed_ || InWindow(sends_, scenario_.fail_send_at, scenario_.fail_send_count)) {
    Record(Direction::Output, report, false);
    return false;
  }
  const auto command = DecodeCommand(report);
  if (command && command->code == static_cast<std::uint8_t>(Command::DNLOAD) &&
      command->block_number == scenario_.remove_at_block && command->length > 0) {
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

DeviceStatus VirtualDeviceModel::CurrentStatus() {
  DeviceStatus status{
      .chip_revision = scenario_.chip_revision, .state = state_, .next_block = expected_block_};
  if (!downloading_) {
    ++handshake_reads_;
    const bool busy = scenario_.never_ready || handshake_reads_ <= scenario_.busy_attempts;
    status.state =
        !busy ? STATE_dfuIDLE : (scenario_.never_ready ? STATE_dfuERROR : scenario_.busy_state);
    return status;
  }
  if (scenario_.stop_ack_block >= 0 && last_block_ >= scenario_.stop_ack_block) {
    status.state = kStateBusy;
  } else if (wrong_acks_left_ > 0) {
    --wrong_acks_left_;
    status.next_block = static_cast<std::uint16_t>(last_block_);  // names the block just sent
  }
  return status;
}

bool VirtualDeviceModel::OnStatusRequest(std::span<std::uint8_t> buffer) {
  ++reads_;
  if (removed_ || InWindow(reads_, scenario_.fail_read_at, scenario_.fail_read_count)) {
    Record(Direction::Input, {}, false);
    return false;
  }
  EncodeStatus(buffer, CurrentStatus());
  Record(Direction::Input, buffer.first(kStatusReportSize), true);
  return true;
}

}  // namespace brindle
