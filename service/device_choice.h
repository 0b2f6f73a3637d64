// Where a window's devices come from: the machine's, or virtual ones playing a scenario. The
// one place that decides it for every front end.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/device_connection.h"
#include "service/run_inventory.h"

namespace brindle::service {

// The grammar of --simulate=SCENARIO, with the items a line of devices takes besides, said to
// apply to `line_forms` ("download --all and station").
std::string SimulationHelp(std::string_view line_forms);

// The operator window's finder: every HID interface of the machine, or with `simulate` one
// virtual device playing that scenario (empty: a well-behaved one). Null, with `error` set, for
// a scenario that is refused.
std::unique_ptr<DeviceFinder> MakeWindowFinder(const std::optional<std::string>& simulate,
                                               DiagnosticSink diagnostics, std::string* error);

// A station's devices: the machine's HID interfaces, or the simulated line `simulate`
// (whose device count goes into `simulated_devices`). Nothing, with `error` set, for a line
// that is refused.
std::optional<InventoryFactory> MakeStationInventory(const std::optional<std::string>& simulate,
                                                     std::size_t* simulated_devices,
                                                     std::string* error);

}  // namespace brindle::service
