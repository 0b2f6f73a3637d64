// Wire layout of the Brindle command/status reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brindle {

inline constexpr std::uint8_t kReportId = 0x01;
inline constexpr std::size_t kOutputReportSize = 1030;
inline constexpr std::size_t kStatusReportSize = 8;
inline constexpr std::size_t kBlockDataSize = 1024;

// Output report offsets.
inline constexpr std::size_t kCommandOffset = 1;
inline constexpr std::size_t kLengthOffset = 2;  // u16 for DNLOAD, ImageType byte otherwise
inline constexpr std::size_t kBlockNumberOffset = 4;
inline constexpr std::size_t kBlockDataOffset = 6;

// Status report offsets.
inline constexpr std::size_t kChipRevisionOffset = 1;
inline constexpr std::size_t kStateOffset = 3;
inline constexpr std::size_t kNextBlockOffset = 4;

static_assert(kBlockDataOffset + kBlockDataSize == kOutputReportSize);
static_assert(kNextBlockOffset + 2 <= kStatusReportSize);

enum class Command : std::uint8_t {
  DNLOAD = 0x01,
  CLRSTATUS = 0x03,
  ABORT = 0x04,
  SETIMGTYPE = 0x05,
};

// Device states the host tells apart; any other value means "not ready".
inline constexpr std::uint8_t STATE_dfuIDLE = 1;
inline constexpr std::uint8_t STATE_dfuDNLOAD_IDLE = 4;
inline constexpr std::uint8_t STATE_dfuERROR = 8;

enum class ImageType : std::uint8_t {
  BootLoader = 0,
  KvmSystemCode = 1,
  SoftwareConfig = 2,
};

// Radio button indices of the image choice; the first button is KVM code, not boot loader.
inline constexpr int kRadioKvmSystemCode = 0;
inline constexpr int kRadioBootLoader = 1;
inline constexpr int kRadioSoftwareConfig = 2;
inline constexpr int kRadioNone = -1;

// Maps a radio index to the type announced to the device. With no button selected the
// previous attempt's type is kept.
ImageType ImageTypeFromRadioIndex(int radio_index, ImageType previous);

using OutputReport = std::array<std::uint8_t, kOutputReportSize>;

// Encoders write only the bytes their command owns; the rest of the buffer is left as it was.
void EncodeDnload(OutputReport& report, std::uint16_t block_number,
                  std::span<const std::uint8_t> data);
void EncodeTerminator(OutputReport& report, std::uint16_t block_number);
void EncodeImageTypeCommand(OutputReport& report, Command command, ImageType type);

struct DeviceStatus {
  std::uint8_t chip_revision = 0;
  std::uint8_t state = 0;
  std::uint16_t next_block = 0;
};

// `status` must hold at least kStatusReportSize bytes.
DeviceStatus DecodeStatus(std::span<const std::uint8_t> status);

// Device side of the protocol: what the virtual device needs to play its part.
struct DecodedCommand {
  std::uint8_t code = 0;
  std::uint8_t image_type = 0;  // SETIMGTYPE, CLRSTATUS, ABORT
  std::uint16_t length = 0;     // DNLOAD
  std::uint16_t block_number = 0;
  std::span<const std::uint8_t> data;  // DNLOAD, `length` bytes, points into the report
};

// Returns nothing for a report of the wrong size or ID, or a DNLOAD longer than a block.
std::optional<DecodedCommand> DecodeCommand(std::span<const std::uint8_t> report);

// Fills bytes 0..7 of `status` (report ID, revision in the high nibble, state, next block).
void EncodeStatus(std::span<std::uint8_t> status, const DeviceStatus& value);

inline std::uint16_t ReadU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline void WriteU16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace brindle
