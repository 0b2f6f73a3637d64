#include "service/device_choice.h"

#include "device/system_devices.h"
#include "simulator/scenario.h"
#include "simulator/simulated_line.h"
#include "simulator/virtual_link.h"

namespace brindle::service {

std::string SimulationHelp(std::string_view line_forms) {
  return ScenarioHelp(ScenarioPlayer::InProcess, "--simulate=SCENARIO") +
         LineScenarioHelp(line_forms);
}

std::unique_ptr<DeviceFinder> MakeWindowFinder(const std::optional<std::string>& simulate,
                                               DiagnosticSink diagnostics, std::string* error) {
  if (!simulate) {
    // Every device of the machine: the other options keep their defaults.
    SystemFinderOptions finder_options;
    finder_options.diagnostics = std::move(diagnostics);
    return MakeSystemFinder(std::move(finder_options));
  }
  const std::optional<Scenario> scenario = Scenario::Parse(*simulate, error);
  if (!scenario) return nullptr;
  // Nobody inspects the device afterwards: keep neither the image nor the reports, so that
  // memory stays flat whatever the image size.
  return std::make_unique<VirtualDeviceFinder>(
      *scenario, ModelOptions{.keep_image = false, .record_reports = false});
}

std::optional<InventoryFactory> MakeStationInventory(const std::optional<std::string>& simulate,
                                                     std::size_t* simulated_devices,
                                                     std::string* error) {
  if (!simulate) return SystemRunInventory(true);
  auto scenarios = ParseSimulatedLine(*simulate, true, error);
  if (!scenarios) return std::nullopt;
  *simulated_devices = scenarios->size();
  return SimulatedRunInventory(std::move(*scenarios), kSimulatedStationApart);
}

}  // namespace brindle::service
