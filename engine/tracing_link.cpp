#include "engine/tracing_link.h"

#include <cstdio>
#include <string>

namespace brindle {

namespace {
// Long reports are cut after this many bytes; the header fields come first anyway.
constexpr std::size_t kDumpLimit = 32;
}  // namespace

bool TracingLink::SendOutputReport(std::span<const std::uint8_t> report) {
  const bool ok = inner_.SendOutputReport(report);
  Dump("SetOutputReport", report, ok);
  return ok;
}

bool TracingLink::ReadInputReport(std::span<std::uint8_t> buffer) {
  const bool ok = inner_.ReadInputReport(buffer);
  Dump("GetInputReport", buffer, ok);
  return ok;
}

std::optional<std::uint16_t> TracingLink::InputReportLength() {
  return inner_.InputReportLength();
}

void TracingLink::Dump(const char* what, std::span<const std::uint8_t> bytes, bool ok) {
  std::string line = what;
  line += ok ? " " : " FAILED ";
  // Appended piece by piece: GCC 12 at -O3 misreads `"[" + std::to_string(...)` as an
  // overlapping copy (-Wrestrict).
  line += '[';
  line += std::to_string(bytes.size());
  line += ']';
  char hex[4];
  for (std::size_t i = 0; i < bytes.size() && i < kDumpLimit; ++i) {
    std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
    line += hex;
  }
  if (bytes.size() > kDumpLimit) line += " ...";
  line += "\n";
  trace_.Trace(line);
}

}  // namespace brindle
