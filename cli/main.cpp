// brindleiap-cli: scripted and production downloads, and dry runs of configuration files.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "cli/config_block_command.h"
#include "cli/device_options.h"
#include "cli/download_command.h"
#include "cli/exit_codes.h"
#include "cli/input_checks.h"
#include "cli/list_command.h"
#include "cli/production/json_events.h"
#include "cli/production/production_command.h"
#include "cli/stop_signals.h"
#include "cli/virtual_check.h"
#include "engine/brindleiap_version.h"
#include "engine/std_streams.h"
#include "simulator/scenario.h"
#include "simulator/virtual_link.h"

namespace {

using namespace brindle;
using namespace brindle::cli;

int RunSimulated(const DownloadOptions& options, const std::string& scenario_text) {
  std::string error;
  const auto scenario = Scenario::Parse(scenario_text, &error);
  if (!scenario) {
    std::fprintf(stderr, "brindleiap-cli: %s\n", error.c_str());
    return kExitBadInput;
  }
  // Neither reports nor the image are kept: memory stays flat whatever the image size.
  VirtualDeviceFinder finder(*scenario, ModelOptions{.keep_image = false, .record_reports = false});
  ConfigBlock config_block;
  const int code = RunDownload(options, finder, config_block);
  if (code != kExitPass) return code;
  return CheckVirtualDevice(*finder.last_connection(), options, config_block);
}

int Main(int argc, char** argv) {
  CLI::App app{"Downloads firmware into Brindle devices through their HID interface."};
  app.name("brindleiap-cli");
  app.set_version_flag("--version", std::string("brindleiap-cli ") + kVersion);
  // The man page is made from this: every subcommand with its options.
  app.set_help_all_flag("--help-all", "Print the help of every subcommand and exit");
  app.require_subcommand(1);
  // The scenario grammar, under the help of every command that simulates.
  const std::string scenario_help = ScenarioHelp(ScenarioPlayer::InProcess, "--simulate=SCENARIO");
  app.footer(scenario_help);

  DownloadOptions download;
  std::string scenario;
  std::string type = "kvm";
  auto* download_cmd = app.add_subcommand("download", "Download an image into a device");
  download_cmd->footer(scenario_help);
  // Strict where the window is lenient: a script's typo must not search for another device.
  const CLI::Validator hex_id(
      [](std::string& text) {
        return ParseStrictHexId(text) ? std::string()
                                      : "'" + text + "' is not 1 to 4 hex digits (0x allowed)";
      },
      "HEX", "hex ID");
  // What every download command takes: which devices, which image type, how strictly.
  const auto add_job_options = [&](CLI::App* command, const char* force_help) {
    command->add_option("--vid", download.vid_text, "Vendor ID in hex")
        ->check(hex_id)
        ->capture_default_str();
    command->add_option("--pid", download.pid_text, "Product ID in hex")
        ->check(hex_id)
        ->capture_default_str();
    command->add_option("--type", type, "Image type: kvm, bootloader or config")
        ->check(CLI::IsMember({"kvm", "bootloader", "config"}))
        ->capture_default_str();
    command->add_flag("--trace", download.trace, "Hex-dump every report on standard error");
    command->add_flag("--force", download.force, force_help);
  };
  add_job_options(download_cmd,
                  "Send the file even when it looks wrong: an empty image, one of more than 64 "
                  "MiB, a binary that is configuration text, a configuration text without 256 "
                  "values");
  auto* simulate = download_cmd->add_flag(
      "--simulate{ok}", scenario,
      "Use the built-in virtual device; --simulate=SCENARIO picks its faults (see Scenarios "
      "below)");
  HardwareOptions hardware;
  download_cmd
      ->add_option("--device", hardware.device,
                   "Use this hidraw node (/dev/hidrawN) among several identical devices")
      ->excludes(simulate);
  download_cmd
      ->add_option("--serial", hardware.serial,
                   "Use the device with this serial number among several identical devices")
      ->excludes(simulate);
  download_cmd
      ->add_option("--port", hardware.port,
                   "Use the device on this USB port (1-2.3, as 'list' shows it)")
      ->excludes(simulate);
  download_cmd
      ->add_option("--wait", hardware.wait_seconds, "Wait up to SECONDS for the device to appear")
      ->check(CLI::Range(0, 3600))
      ->excludes(simulate);
  download_cmd->add_option("FILE", download.file, "Binary image, or configuration text file")
      ->required();
  // The production line: see the README's "Production line".
  ProductionOptions production;
  download_cmd
      ->add_flag("--all", production.all,
                 "Download into every matching device at once, one job per device, and end "
                 "with a summary table; --simulate=devices=N,... plays N devices")
      ->excludes("--device")
      ->excludes("--wait");
  download_cmd->add_flag("--json", production.json, kJsonEventsHelp);
  download_cmd->add_option("--log", production.log_path,
                           "Append one JSON line per finished download to this traceability "
                           "log (O_APPEND, one write and fsync per record)");

  auto* station_cmd = app.add_subcommand(
      "station", "Flash each matching device as it is plugged in, in parallel, until stopped");
  station_cmd->footer(scenario_help);
  add_job_options(station_cmd, "Send the file even when it looks wrong, as download --force does");
  station_cmd->add_flag("--simulate{ok}", scenario,
                        "Use built-in virtual devices, plugged in 100 ms apart: the scenario of "
                        "download --simulate plus devices=N and K:ITEM (ITEM for device K only)");
  station_cmd
      ->add_option("--count", production.count,
                   "Start at most N jobs, then exit when they have ended")
      ->check(CLI::Range(1, 1000000));
  station_cmd
      ->add_option("--rearm", production.rearm_seconds,
                   "Flash a device that has a result again only after it was absent this many "
                   "seconds")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  station_cmd->add_flag("--json", production.json, kJsonEventsHelp);
  station_cmd->add_option("--log", production.log_path,
                          "Append one JSON line per finished download to this traceability log");
  station_cmd->add_option("FILE", download.file, "Binary image, or configuration text file")
      ->required();

  std::string config_file;
  auto* config_cmd =
      app.add_subcommand("config-block", "Show the configuration block a text file makes");
  config_cmd->add_option("FILE", config_file, "Configuration text file")->required();

  auto* list_cmd = app.add_subcommand(
      "list", "Show every hidraw interface, its IDs and name, and whether you can open it");
  bool list_json = false;
  list_cmd->add_flag("--json", list_json, "One JSON \"device\" object per line");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitPass : kExitBadInput;
  }

  if (*config_cmd) return RunConfigBlock(config_file);
  if (*list_cmd) return list_json ? RunListJson(stdout) : RunList(stdout);

  static const std::map<std::string, int> kRadioIndexOfType = {{"kvm", kRadioKvmSystemCode},
                                                               {"bootloader", kRadioBootLoader},
                                                               {"config", kRadioSoftwareConfig}};
  download.radio_index = kRadioIndexOfType.at(type);
  if (download_cmd->count("--device") > 0) {
    // Waiting, the node may not exist yet; anything else that is no hidraw node is a typo.
    const std::string problem = CheckDeviceNode(hardware.device, hardware.wait_seconds > 0);
    if (!problem.empty()) {
      std::fprintf(stderr, "brindleiap-cli: %s\n", problem.c_str());
      return kExitBadInput;
    }
  }
  production.station = station_cmd->parsed();
  if (NeedsProductionLine(production)) {
    // It takes the signals in stages of its own.
    production.simulate = scenario;
    return RunProduction(download, hardware, production);
  }
  // Before the search starts any thread: the signals stay blocked in all of them.
  StopSignals stop_signals;
  download.stop_signals = &stop_signals;
  return scenario.empty() ? RunOnHardware(download, hardware) : RunSimulated(download, scenario);
}

}  // namespace

int main(int argc, char** argv) {
  brindle::OpenClosedStandardStreams();
  // A reader that goes away (`| head -1`) must not end a download half-way; writes to it
  // fail instead, and the exit code still tells how the download ended.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brindleiap-cli: %s\n", e.what());
    return brindle::cli::kExitBadInput;
  }
}
