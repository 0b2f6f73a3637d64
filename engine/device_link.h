// The engine's only view of a device: two report transfers and the status report length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace brindle {

class DeviceLink {
 public:
  virtual ~DeviceLink() = default;

  // Set_Report(Output). `report` is exactly kOutputReportSize bytes, report ID in byte 0.
  virtual bool SendOutputReport(std::span<const std::uint8_t> report) = 0;

  // Get_Report(Input). Byte 0 of `buffer` holds the wanted report ID; on success the buffer
  // holds the report.
  virtual bool ReadInputReport(std::span<std::uint8_t> buffer) = 0;

  // Declared input report length in bytes, report ID included; nothing when it cannot be
  // queried.
  virtual std::optional<std::uint16_t> InputReportLength() = 0;
};

}  // namespace brindle
