/*
 * Translates between report buffers and the fields of the protocol, for both the host and the
 * device side. The host encodes commands and decodes statuses; the device side does the reverse.
 * Two-byte fields go through WriteU16 and ReadU16, low byte first, so both directions agree on the
 * layout.
 */
#include "engine/report_protocol.h"

#include <algorithm>

namespace brindle {

ImageType ImageTypeFromRadioIndex(int radio_index, ImageType previous) {
  switch (radio_index) {
    case kRadioKvmSystemCode:
      return ImageType::KvmSystemCode;
    case kRadioBootLoader:
      return ImageType::BootLoader;
    case kRadioSoftwareConfig:
      return ImageType::SoftwareConfig;
    default:
      return previous;
  }
}

void EncodeDnload(OutputReport& report, std::uint16_t block_number,
                  std::span<const std::uint8_t> data) {
  // Data past one block is dropped without notice, so the caller has to split the image. A short
  // last block of 10 bytes writes length 10 and leaves the old bytes after it in the buffer.
  const auto length = static_cast<std::uint16_t>(std::min(data.size(), kBlockDataSize));
  report[0] = kReportId;
  report[kCommandOffset] = static_cast<std::uint8_t>(Command::DNLOAD);
  WriteU16(report, kLengthOffset, length);
  WriteU16(report, kBlockNumberOffset, block_number);
  std::copy_n(data.begin(), length, report.begin() + kBlockDataOffset);
}

// A DNLOAD of length 0; DecodeCommand returns it with empty data.
void EncodeTerminator(OutputReport& report, std::uint16_t block_number) {
  report[0] = kReportId;
  report[kCommandOffset] = static_cast<std::uint8_t>(Command::DNLOAD);
  WriteU16(report, kLengthOffset, 0);
  WriteU16(report, kBlockNumberOffset, block_number);
}

// The type takes the low byte of the length field, so DecodeCommand must look at the code before
// it reads that field.
void EncodeImageTypeCommand(OutputReport& report, Command command, ImageType type) {
  report[0] = kReportId;
  report[kCommandOffset] = static_cast<std::uint8_t>(command);
  report[kLengthOffset] = static_cast<std::uint8_t>(type);
}

DeviceStatus DecodeStatus(std::span<const std::uint8_t> status) {
  // The revision is the high nibble: 0x5A gives 5.
  return DeviceStatus{
      .chip_revision = static_cast<std::uint8_t>(status[kChipRevisionOffset] >> 4),
      .state = status[kStateOffset],
      .next_block = ReadU16(status, kNextBlockOffset),
  };
}

std::optional<DecodedCommand> DecodeCommand(std::span<const std::uint8_t> report) {
  if (report.size() != kOutputReportSize || report[0] != kReportId) return std::nullopt;
  DecodedCommand command;
  command.code = report[kCommandOffset];
  if (command.code == static_cast<std::uint8_t>(Command::DNLOAD)) {
    command.length = ReadU16(report, kLengthOffset);
    // Keeps the subspan below inside the report, since the length comes from the sender and can be
    // as high as 65535.
    if (command.length > kBlockDataSize) return std::nullopt;
    command.block_number = ReadU16(report, kBlockNumberOffset);
    command.data = report.subspan(kBlockDataOffset, command.length);
  } else {
    command.image_type = report[kLengthOffset];
  }
  return command;
}

void EncodeStatus(std::span<std::uint8_t> status, const DeviceStatus& value) {
  std::fill_n(status.begin(), kStatusReportSize, std::uint8_t{0});
  status[0] = kReportId;
  // Only the low four bits survive the cast: 0x12 is sent as 0x20 and decodes as 2.
  status[kChipRevisionOffset] = static_cast<std::uint8_t>(value.chip_revision << 4);
  status[kStateOffset] = value.state;
  WriteU16(status, kNextBlockOffset, value.next_block);
}

}  // namespace brindle
