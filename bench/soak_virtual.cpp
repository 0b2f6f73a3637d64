// Soak: find/download/close cycles against the built-in virtual device.
#include <cstdlib>
#include <string>

#include "bench/soak_figures.h"
#include "simulator/virtual_link.h"

int main(int argc, char** argv) {
  using namespace brindle;
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto image = bench::WriteSoakImage();
  // The model keeps nothing between reports, so that only the link's own memory is measured.
  VirtualDeviceFinder finder(Scenario{},
                             ModelOptions{.keep_image = false, .record_reports = false});
  const int result = bench::Soak("virtual device", cycles,
                                 [&](int) { return bench::FindDownloadClose(finder, image); });
  std::filesystem::remove(image);
  return result;
}
