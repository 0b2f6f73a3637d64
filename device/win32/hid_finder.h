// Finds a device among the machine's HID interfaces by its vendor and product ID.
#pragma once

#include <memory>
#include <string>

#include "engine/device_connection.h"

namespace brindle {

struct HidFinderOptions {
  std::string only_path;       // only this interface path (compared without regard to case)
  DiagnosticSink diagnostics;  // empty: standard error
  std::string serial;          // only interfaces with this serial number string
  std::string port;            // only interfaces at this location ("Port_#0001.Hub_#0004")
};

class HidFinder final : public DeviceFinder {
 public:
  explicit HidFinder(HidFinderOptions options);

  // Goes through the interfaces in SetupAPI's order, telling the IDs from each path before
  // opening anything, and keeps the first matching one that no other program holds: claimed
  // against the tool's other programs and opened without write sharing against any. When none
  // does, logs why a matching one could not be opened (if any) and "Enum device over", and names
  // each matching one held elsewhere in a DiagnosticKind::Busy diagnostic.
  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                         StatusLog& log) override;
  bool LastFindWasBusy() const override { return last_find_busy_; }

 private:
  HidFinderOptions options_;
  bool last_find_busy_ = false;
};

}  // namespace brindle
