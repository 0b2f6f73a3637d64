// Where a run's devices come from: the machine's HID interfaces, or a simulated line whose
// devices can tell what they received.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/device_connection.h"
#include "engine/device_inventory.h"
#include "line/device_run.h"
#include "line/loaded_image.h"
#include "simulator/scenario.h"

namespace brindle::service {

struct RunInventory {
  std::unique_ptr<DeviceInventory> devices;
  // After a passed job: empty when the device holds exactly the image, else why not. Only a
  // simulated device can tell; empty function otherwise.
  std::function<std::string(const line::DeviceRun&)> verify;
  // How arrivals are heard: the events' source ("udev", "kernel"), else why devices are looked
  // for on a timer. Empty for simulated devices.
  std::string arrivals;
  bool arrival_events = false;  // whether `arrivals` names a source of events
};

// Makes the inventory for a run that sends `image` (a configuration block when
// `configuration`); `diagnostics` hears what the devices say about failed calls and holders.
using InventoryFactory = std::function<RunInventory(
    const line::LoadedImage& image, bool configuration, const DiagnosticSink& diagnostics)>;

// The machine's HID interfaces; with `watch_arrivals` heard from the start, so that none is
// missed after the first listing.
InventoryFactory SystemRunInventory(bool watch_arrivals);

// The devices of `scenarios` (ParseSimulatedLine), plugged in `apart` from one another.
InventoryFactory SimulatedRunInventory(std::vector<Scenario> scenarios,
                                       std::chrono::milliseconds apart);

}  // namespace brindle::service
