/*
 * Checks a simulated download by comparing byte count and digest, not the bytes themselves. The
 * expected pair comes from the configuration block or from the image file, the received pair from
 * the device model inside Inspect. The outcome is one line on standard output and an exit code.
 */
#include "cli/virtual_check.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "cli/exit_codes.h"

namespace brindle::cli {

namespace {

struct Expected {
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
};

// Streams the file so that a large image costs no memory.
Expected Digest(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(std::size_t{64} * 1024);
  Fnv1a64 digest;
  Expected expected;
  // A short last read sets the stream's fail state, so gcount decides whether bytes are left to
  // add. A 100 KiB file gives 64 KiB, then 36 KiB, and the third read gives 0 and ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    const auto count = static_cast<std::size_t>(in.gcount());
    digest.Add(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), count));
    expected.size += count;
  }
  expected.digest = digest.value();
  return expected;
}

}  // namespace

int CheckVirtualDevice(const VirtualDeviceConnection& device, const DownloadOptions& options,
                       const ConfigBlock& config_block) {
  Expected expected;
  if (options.radio_index == kRadioSoftwareConfig) {
    Fnv1a64 digest;
    digest.Add(config_block.Bytes());
    expected = {kConfigBlockSize, digest.value()};
  } else {
    expected = Digest(options.file);
  }
  bool same = false;
  std::uint64_t received = 0;
  device.Inspect([&](const VirtualDeviceModel& model) {
    received = model.received_bytes();
    // Equal size and digest are not enough: the model must also report completed().
    same = model.completed() && received == expected.size &&
           model.received_digest() == expected.digest;
  });
  if (!same) {
    std::printf("ERROR: the virtual device received %llu bytes that differ from the image\n",
                static_cast<unsigned long long>(received));
    return kExitDownloadFailed;
  }
  std::printf("Virtual device received %llu bytes, identical to the image.\n",
              static_cast<unsigned long long>(received));
  return kExitPass;
}

}  // namespace brindle::cli
