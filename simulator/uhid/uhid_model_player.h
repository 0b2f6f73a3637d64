// Plays the virtual device model on a uhid device: output reports and status requests
// from the HID core go to the model, its answers go back, and its scenario's removal
// becomes a real removal of the device.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "simulator/uhid/uhid_device.h"
#include "simulator/virtual_device.h"

namespace brindle {

struct PlayerOptions {
  std::filesystem::path output;  // where the received image goes; empty: nowhere
  bool exit_after_download = false;
  bool verbose = false;  // log every event
};

class UhidModelPlayer {
 public:
  enum class Outcome { KeepGoing, Finished, Failed };
  using Logger = std::function<void(std::string_view)>;

  UhidModelPlayer(UhidDevice& device, Scenario scenario, PlayerOptions options, Logger log);

  // Handles every event waiting on the device. Finished when the device was removed (by the
  // scenario, or after a download with exit_after_download); Failed on a uhid error.
  Outcome HandleEvents();

  // Writes what the current download received so far, unless that is written already.
  bool WriteOutput();

  const VirtualDeviceModel& model() const { return model_; }
  int downloads_completed() const { return downloads_completed_; }
  // Output reports taken, by the way the host sent them.
  int output_events() const { return output_events_; }
  int set_reports() const { return set_reports_; }

 private:
  Outcome OnOutput(const UhidEvent& event);
  Outcome OnSetReport(const UhidEvent& event);
  // What follows an output report: nothing, the device vanishing at once (its scenario's
  // removal), or its removal once the report is answered (exit after the download).
  enum class Then { Stay, Vanish, LeaveAfterAnswer };
  // Hands one output report to the model. `delivered` tells whether the model took it.
  Then TakeOutputReport(std::span<const std::uint8_t> report, const char* path, bool* delivered);
  Outcome OnGetReport(const UhidEvent& event);
  Outcome Remove();
  void StartOverIfDone(std::span<const std::uint8_t> report);
  void Log(const std::string& text) const { log_(text); }

  UhidDevice& device_;
  Scenario scenario_;
  PlayerOptions options_;
  Logger log_;
  VirtualDeviceModel model_;
  bool output_written_ = false;
  int downloads_completed_ = 0;
  int output_events_ = 0;
  int set_reports_ = 0;
};

}  // namespace brindle
