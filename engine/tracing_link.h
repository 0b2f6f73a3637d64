// Wraps a link and hex-dumps every report with its direction to a debug trace.
#pragma once

#include "device_link.h"
#include "job_sinks.h"

namespace brindle {

class TracingLink final : public DeviceLink {
 public:
  TracingLink(DeviceLink& inner, DebugTrace& trace) : inner_(inner), trace_(trace) {}

  bool SendOutputReport(std::span<const std::uint8_t> report) override;
  bool ReadInputReport(std::span<std::uint8_t> buffer) override;
  std::optional<std::uint16_t> InputReportLength() override;

 private:
  void Dump(const char* what, std::span<const std::uint8_t> bytes, bool ok);

  DeviceLink& inner_;
  DebugTrace& trace_;
};

}  // namespace brindle
