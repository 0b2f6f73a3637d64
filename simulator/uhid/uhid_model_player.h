// Plays the virtual device model on a uhid device: output reports and status requests
// from the HID core go to the model, its answers go back, and its scenario's removal
// becomes a real removal of the device.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "engine/report_protocol.h"
#include "simulator/model_player.h"
#include "simulator/uhid/uhid_device.h"

namespace brindle {

class UhidModelPlayer {
 public:
  enum class Outcome { KeepGoing, Finished, Failed };
  using Logger = ModelPlayer::Logger;

  // With `status_on_interrupt_in`, the status after each output report the model takes is also
  // sent on interrupt IN, for hosts that answer a status read with the last input report
  // instead of asking the device (Wine's HID stack); a status read then gets that same status
  // and counts no further read of the scenario's. So is the status as it stands whenever the
  // host opens the device.
  UhidModelPlayer(UhidDevice& device, Scenario scenario, PlayerOptions options, Logger log,
                  bool status_on_interrupt_in = false);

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
  // Status reports sent on interrupt IN.
  int input_reports() const { return input_reports_; }

 private:
  using Then = ModelPlayer::Then;
  Outcome OnOutput(const UhidEvent& event);
  Outcome OnSetReport(const UhidEvent& event);
  Outcome OnGetReport(const UhidEvent& event);
  Outcome Remove();
  // After an output report the model took: its status on interrupt IN, when asked for.
  Outcome SendStatusInput();
  Outcome SendOpeningStatus();
  void Log(const std::string& text) const { player_.Log(text); }

  UhidDevice& device_;
  ModelPlayer player_;
  int output_events_ = 0;
  int set_reports_ = 0;
  int opens_ = 0;
  int input_reports_ = 0;
  const bool status_on_interrupt_in_;
  std::optional<std::array<std::uint8_t, kStatusReportSize>> last_input_;
};

}  // namespace brindle
