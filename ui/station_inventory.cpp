/*
 * Builds device inventories lazily: each function returns a factory, and every call of that
 * factory creates a fresh inventory. Only the simulated one also supplies a delivery check.
 */
#include "ui/station_inventory.h"

#include "device/hidraw_inventory.h"
#include "engine/config_block.h"
#include "simulator/simulated_line.h"

StationInventoryFactory HidrawStationInventory() {
  return [](const brindle::line::LoadedImage&, bool, const brindle::DiagnosticSink& diagnostics) {
    // Watching arrivals from the start, so that none is missed after the first listing.
    return StationInventory{
        .devices = std::make_unique<brindle::HidrawInventory>(diagnostics, true), .verify = {}};
  };
}

StationInventoryFactory SimulatedStationInventory(std::vector<brindle::Scenario> scenarios) {
  // The captured list is const here and never moved out, so repeated calls start from the same
  // scenarios.
  return [scenarios = std::move(scenarios)](const brindle::line::LoadedImage& image,
                                            bool configuration, const brindle::DiagnosticSink&) {
    auto simulated = std::make_unique<brindle::SimulatedInventory>(
        scenarios, brindle::kDefaultVendorId, brindle::kDefaultProductId,
        brindle::kSimulatedStationApart);
    // Must precede the move below, which empties `simulated` but leaves the inventory at the same
    // address.
    auto verify = [check = brindle::DeliveryCheck(*simulated, *image.bytes(), configuration)](
                      const brindle::line::DeviceRun& run) {
      return check(run.device(), run.config_block().Bytes());
    };
    return StationInventory{.devices = std::move(simulated), .verify = std::move(verify)};
  };
}
