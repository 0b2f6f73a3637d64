// What a production run tells as it goes: a device found, its Status lines and progress, its
// result, and the closing summary. The console and JSON Lines each render these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device_inventory.h"

namespace brindle::cli {

// The file sent to every device, described once.
struct ImageFacts {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::string sha256;  // lower-case hex
  std::string type;    // "kvm", "bootloader" or "config"
};

struct DeviceOutcome {
  InventoryDevice device;
  bool ok = false;
  std::int64_t bytes = 0;  // acknowledged by the device
  std::int64_t total = 0;
  double seconds = 0;
  // The device's last Status line that tells of an error; empty when there was none.
  std::string last_error;
  std::optional<unsigned> chip_revision;  // as the device reported it
};

class ProductionReporter {
 public:
  virtual ~ProductionReporter() = default;
  // Every method may be called from any job's thread.
  virtual void Found(const InventoryDevice& device) = 0;
  // `text` as the job wrote it; `lines` its complete, non-empty lines without their line ends.
  virtual void Status(const InventoryDevice& device, std::string_view text,
                      const std::vector<std::string>& lines) = 0;
  virtual void Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) = 0;
  virtual void Result(const DeviceOutcome& outcome) = 0;
  // Station mode: the counts so far, after each change.
  virtual void Tally(int passed, int failed, int running) = 0;
  // The end: every result (--all: in the order the devices were listed; station: as they
  // ended).
  virtual void Summary(const std::vector<DeviceOutcome>& outcomes) = 0;
};

}  // namespace brindle::cli
