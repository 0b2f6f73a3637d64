// Soak: find/download/close cycles through the real discovery and hidraw code, the device
// emulated by umockdev. Run it under umockdev-wrapper.
#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/soak_figures.h"
#include "device/linux/hid_device_finder.h"
#include "tests/device/linux/emulated_hidraw.h"

int main(int argc, char** argv) {
  using namespace brindle;
  {
    // Only a test bed makes the environment a mock one; without the preload library the
    // search would see the host's real devices.
    testing::HidrawTestbed probe;
    if (!umockdev_in_mock_environment()) {
      std::fprintf(stderr, "run this through umockdev-wrapper\n");
      return 2;
    }
  }
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  // "--bed-only": the emulation's own figures, without the tool's code, to tell them apart.
  const bool bed_only = argc > 2 && std::string(argv[2]) == "--bed-only";
  const auto image = bench::WriteSoakImage();
  CHidDeviceFinder finder(
      HidDeviceFinderOptions{.only_node = "", .diagnostics = [](auto, auto) {}});
  // A test bed of its own per cycle would be cleaner, but umockdev keeps three descriptors of
  // every test bed (see --bed-only): one node serves all cycles.
  testing::HidrawTestbed testbed;
  testing::EmulatedHidraw device(testing::EmulatedHidraw::Identity{});
  testbed.Add(0, device);
  long outputs_at_warm_up = 0;
  long inputs_at_warm_up = 0;
  const int result = bench::Soak(
      "emulated hidraw", cycles,
      [&](int i) {
        if (bed_only) {
          testing::HidrawTestbed extra;
          return true;
        }
        device.SetModel(Scenario{});
        const bool passed = bench::FindDownloadClose(finder, image) && device.completed();
        if (i + 1 == bench::kWarmUpCycles) {
          outputs_at_warm_up = bench::CountingLink::outputs;
          inputs_at_warm_up = bench::CountingLink::inputs;
        }
        return passed;
      },
      [&] {
        // The node keeps a copy of every report: a 1030-byte buffer (1040 with the heap's
        // header) or an 8-byte one (32), and a 24-byte entry for it in a vector that may have
        // twice the room it uses.
        const long outputs = bench::CountingLink::outputs - outputs_at_warm_up;
        const long inputs = bench::CountingLink::inputs - inputs_at_warm_up;
        return (outputs * (1040 + 48) + inputs * (32 + 48)) / 1024;
      });
  std::filesystem::remove(image);
  return result;
}
