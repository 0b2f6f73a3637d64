// Plays the virtual device model behind a kernel transport (uhid, or a USB gadget): hands it
// the output reports and status requests the host sends, applies the scenario's latencies,
// starts a fresh device after each completed download and writes out what it received. The
// transports only move reports; what the device makes of them is decided here, once.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "simulator/virtual_device.h"

namespace brindle {

struct PlayerOptions {
  std::filesystem::path output;  // where the received image goes; empty: nowhere
  bool exit_after_download = false;
  bool verbose = false;  // log every event
};

class ModelPlayer {
 public:
  using Logger = std::function<void(std::string_view)>;
  // What follows an output report: nothing, the device vanishing at once (its scenario's
  // removal), or its removal once the report is answered (exit after the download).
  enum class Then { Stay, Vanish, LeaveAfterAnswer };

  ModelPlayer(Scenario scenario, PlayerOptions options, Logger log);

  // Hands one output report to the model; `path` names how it came, for the log.
  // `delivered` tells whether the model took it.
  Then TakeOutputReport(std::span<const std::uint8_t> report, const char* path, bool* delivered);
  // Whether the model will fail the next output report whatever it holds: a transport that
  // must refuse a transfer before seeing its data asks this first.
  bool NextSendFails() const;
  // Fails the next output report unseen (after NextSendFails), as the model counts sends.
  void RefuseOutputReport(const char* path);
  // Answers a status request for report `report_number` into `status` (kStatusReportSize
  // bytes, the report ID first), after the scenario's latencies. False when it fails.
  bool AnswerStatus(std::uint8_t report_number, std::span<std::uint8_t> status);
  // The status as it stands, for a request that is not the host program's (the kernel's at
  // bind): counts nothing, so the scenario's reads stay the program's.
  void PeekStatus(std::span<std::uint8_t> status) const;

  // Writes what the current download received so far, unless that is written already.
  bool WriteOutput();
  // The scenario's removal, when it happened: logged, and the image so far written.
  void NoteRemoval();

  const VirtualDeviceModel& model() const { return model_; }
  const PlayerOptions& options() const { return options_; }
  int downloads_completed() const { return downloads_completed_; }
  void Log(const std::string& text) const { log_(text); }

 private:
  void StartOverIfDone(std::span<const std::uint8_t> report);

  Scenario scenario_;
  PlayerOptions options_;
  Logger log_;
  VirtualDeviceModel model_;
  bool output_written_ = false;
  int downloads_completed_ = 0;
};

}  // namespace brindle
