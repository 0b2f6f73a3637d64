// brindleiap-cli: scripted and production downloads, and dry runs of configuration files.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "cli/config_block_command.h"
#include "cli/device_options.h"
#include "cli/download_command.h"
#include "cli/exit_codes.h"
#include "cli/list_command.h"
#include "cli/virtual_check.h"
#include "device/virtual_link.h"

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
  app.set_version_flag("--version", "brindleiap-cli 1.0.0");
  app.require_subcommand(1);

  DownloadOptions download;
  std::string scenario;
  std::string type = "kvm";
  auto* download_cmd = app.add_subcommand("download", "Download an image into a device");
  download_cmd->add_option("--vid", download.vid_text, "Vendor ID in hex")->capture_default_str();
  download_cmd->add_option("--pid", download.pid_text, "Product ID in hex")->capture_default_str();
  download_cmd->add_option("--type", type, "Image type: kvm, bootloader or config")
      ->check(CLI::IsMember({"kvm", "bootloader", "config"}))
      ->capture_default_str();
  auto* simulate = download_cmd->add_flag(
      "--simulate{ok}", scenario,
      "Use the built-in virtual device; --simulate=SCENARIO picks its faults "
      "(ok, busy=N[:STATE], never-ready, chip-rev=R, fail-send=N[:C], fail-read=N[:C], "
      "wrong-ack=K[:C], error-after=K, stop-ack=K, remove-at=K, latency=MS; comma-separated)");
  download_cmd->add_flag("--trace", download.trace, "Hex-dump every report on standard error");
  HardwareOptions hardware;
  download_cmd
      ->add_option("--device", hardware.device,
                   "Use this hidraw node (/dev/hidrawN) among several identical devices")
      ->excludes(simulate);
  download_cmd
      ->add_option("--wait", hardware.wait_seconds, "Wait up to SECONDS for the device to appear")
      ->check(CLI::Range(0, 3600))
      ->excludes(simulate);
  download_cmd->add_option("FILE", download.file, "Binary image, or configuration text file")
      ->required();

  std::string config_file;
  auto* config_cmd =
      app.add_subcommand("config-block", "Show the configuration block a text file makes");
  config_cmd->add_option("FILE", config_file, "Configuration text file")->required();

  auto* list_cmd = app.add_subcommand(
      "list", "Show every hidraw interface, its IDs and name, and whether you can open it");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kExitPass : kExitBadInput;
  }

  if (*config_cmd) return RunConfigBlock(config_file);
  if (*list_cmd) return RunList(stdout);

  static const std::map<std::string, int> kRadioIndexOfType = {{"kvm", kRadioKvmSystemCode},
                                                               {"bootloader", kRadioBootLoader},
                                                               {"config", kRadioSoftwareConfig}};
  download.radio_index = kRadioIndexOfType.at(type);
  return scenario.empty() ? RunOnHardware(download, hardware) : RunSimulated(download, scenario);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brindleiap-cli: %s\n", e.what());
    return brindle::cli::kExitBadInput;
  }
}
