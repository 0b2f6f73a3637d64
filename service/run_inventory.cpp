#include "service/run_inventory.h"

#include "device/linux/hidraw_inventory.h"
#include "simulator/simulated_line.h"

namespace brindle::service {

InventoryFactory HidrawRunInventory(bool watch_arrivals) {
  return [watch_arrivals](const line::LoadedImage&, bool, const DiagnosticSink& diagnostics) {
    auto hidraw = std::make_unique<HidrawInventory>(diagnostics, watch_arrivals);
    std::string arrivals = hidraw->monitor_note();
    return RunInventory{
        .devices = std::move(hidraw), .verify = {}, .arrivals = std::move(arrivals)};
  };
}

InventoryFactory SimulatedRunInventory(std::vector<Scenario> scenarios,
                                       std::chrono::milliseconds apart) {
  return [scenarios = std::move(scenarios), apart](const line::LoadedImage& image,
                                                   bool configuration, const DiagnosticSink&) {
    auto simulated =
        std::make_unique<SimulatedInventory>(scenarios, kDefaultVendorId, kDefaultProductId, apart);
    auto verify = [check = DeliveryCheck(*simulated, *image.bytes(), configuration)](
                      const line::DeviceRun& run) {
      return check(run.device(), run.config_block().Bytes());
    };
    return RunInventory{
        .devices = std::move(simulated), .verify = std::move(verify), .arrivals = {}};
  };
}

}  // namespace brindle::service
