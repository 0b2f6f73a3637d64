// Where a station's devices come from, made afresh at each Start: the machine's hidraw
// interfaces, or a simulated line. The same inventories as the command line's station.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/device_connection.h"
#include "engine/device_inventory.h"
#include "line/device_run.h"
#include "line/loaded_image.h"
#include "simulator/scenario.h"

struct StationInventory {
  std::unique_ptr<brindle::DeviceInventory> devices;
  // After a passed job: empty when the device holds exactly the image, else why not. Only a
  // simulated device can tell; empty function otherwise.
  std::function<std::string(const brindle::line::DeviceRun&)> verify;
};

// Makes the inventory for a run that sends `image` (a configuration block when
// `configuration`); `diagnostics` hears what the devices say about failed calls and holders.
using StationInventoryFactory =
    std::function<StationInventory(const brindle::line::LoadedImage& image, bool configuration,
                                   const brindle::DiagnosticSink& diagnostics)>;

StationInventoryFactory HidrawStationInventory();

// The devices of `scenarios` (ParseSimulatedLine), plugged in one after another.
StationInventoryFactory SimulatedStationInventory(std::vector<brindle::Scenario> scenarios);
