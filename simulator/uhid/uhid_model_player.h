// Plays the virtual device model on a uhid device: output reports and status requests
// from the HID core go to the model, its answers go back, and its scenario's removal
// becomes a real removal of the device.
#pragma once

#include <string>
#include <string_view>

#include "simulator/model_player.h"
#include "simulator/uhid/uhid_device.h"

namespace brindle {

class UhidModelPlayer {
 public:
  enum class Outcome { KeepGoing, Finished, Failed };
  using Logger = ModelPlayer::Logger;

  UhidModelPlayer(UhidDevice& device, Scenario scenario, PlayerOptions options, Logger log);

  // Handles every event waiting on the device. Finished when the device was removed (by the
  // scenario, or after a download with exit_after_download); Failed on a uhid error.
  Outcome HandleEvents();

  // Writes what the current download received so far, unless that is written already.
  bool WriteOutput() { return player_.WriteOutput(); }

  const VirtualDeviceModel& model() const { return player_.model(); }
  int downloads_completed() const { return player_.downloads_completed(); }
  // Output reports taken, by the way the host sent them.
  int output_events() const { return output_events_; }
  int set_reports() const { return set_reports_; }
  // How often the host opened the device's node (UHID_OPEN events).
  int opens() const { return opens_; }

 private:
  using Then = ModelPlayer::Then;
  Outcome OnOutput(const UhidEvent& event);
  Outcome OnSetReport(const UhidEvent& event);
  Outcome OnGetReport(const UhidEvent& event);
  Outcome Remove();
  void Log(const std::string& text) const { player_.Log(text); }

  UhidDevice& device_;
  ModelPlayer player_;
  int output_events_ = 0;
  int set_reports_ = 0;
  int opens_ = 0;
};

}  // namespace brindle
