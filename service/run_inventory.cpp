/*
 * Supplies the two ways to get a run's devices, each as a factory that is called later, once the
 * image is loaded. Both fill the same RunInventory: the machine's devices come with a way to hear
 * arrivals and no check, simulated ones with a check of what they received and no arrivals.
 */
#include "service/run_inventory.h"

#include "device/system_devices.h"
#include "simulator/simulated_line.h"

namespace brindle::service {

InventoryFactory SystemRunInventory(bool watch_arrivals) {
  return [watch_arrivals](const line::LoadedImage&, bool, const DiagnosticSink& diagnostics) {
    SystemInventory system = OpenSystemInventory(diagnostics, watch_arrivals);
    return RunInventory{.devices = std::move(system.devices),
                        .verify = {},
                        .arrivals = std::move(system.arrivals),
                        .arrival_events = system.arrival_events};
  };
}

InventoryFactory SimulatedRunInventory(std::vector<Scenario> scenarios,
                                       std::chrono::milliseconds apart) {
  // The lambda is not mutable, so its captured scenarios are const and go unmoved into each
  // inventory; the factory can be called again.
  return [scenarios = std::move(scenarios), apart](const line::LoadedImage& image,
                                                   bool configuration, const DiagnosticSink&) {
    auto simulated =
        std::make_unique<SimulatedInventory>(scenarios, kDefaultVendorId, kDefaultProductId, apart);
    // Built while `simulated` still owns the inventory: the move into the result below leaves that
    // pointer null, though the object itself stays at its address.
    auto verify = [check = DeliveryCheck(*simulated, *image.bytes(), configuration)](
                      const line::DeviceRun& run) {
      return check(run.device(), run.config_block().Bytes());
    };
    return RunInventory{.devices = std::move(simulated),
                        .verify = std::move(verify),
                        .arrivals = {},
                        .arrival_events = false};
  };
}

}  // namespace brindle::service
