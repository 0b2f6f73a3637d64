// The floor under a download through hidraw: the same two ioctls per block as the tool
// (set a 1030-byte output report, get the 8-byte status), with nothing else around them.
// Usage: bare-ioctl-loop [--vid HEX] [--pid HEX] [--blocks N] [--flood]
// --flood sends the output reports alone, without waiting for any status: more than the
// 32 events uhid queues, to show that the device notices the reports the kernel drops.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/device_connection.h"
#include "engine/report_protocol.h"

namespace {

using namespace brindle;

// The hidraw node whose HID parent carries these IDs (a uhid device has no USB parent).
std::string FindNode(unsigned vid, unsigned pid) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%08X:%08X", vid, pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", ec)) {
    std::ifstream uevent(entry.path() / "device" / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
      if (line.rfind("HID_ID=", 0) == 0 && line.find(wanted) != std::string::npos) {
        return "/dev/" + entry.path().filename().string();
      }
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  unsigned vid = kDefaultVendorId;
  unsigned pid = kDefaultProductId;
  long blocks = 1024;
  bool flood = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--flood") {
      flood = true;
      continue;
    }
    if (option == "--vid") {
      vid = static_cast<unsigned>(std::strtoul(value, nullptr, 16));
    } else if (option == "--pid") {
      pid = static_cast<unsigned>(std::strtoul(value, nullptr, 16));
    } else if (option == "--blocks") {
      blocks = std::strtol(value, nullptr, 10);
    } else {
      std::fprintf(stderr, "bare-ioctl-loop: unknown option %s\n", option.c_str());
      return 2;
    }
    ++i;
  }
  const std::string node = FindNode(vid, pid);
  if (node.empty()) {
    std::fprintf(stderr, "bare-ioctl-loop: no hidraw node for %04X:%04X\n", vid, pid);
    return 3;
  }
  const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "bare-ioctl-loop: %s: %s\n", node.c_str(), std::strerror(errno));
    return 3;
  }

  OutputReport report{};
  std::array<std::uint8_t, kStatusReportSize> status{};
  const auto start = std::chrono::steady_clock::now();
  for (long block = 0; block < blocks; ++block) {
    const std::array<std::uint8_t, kBlockDataSize> data{};
    EncodeDnload(report, static_cast<std::uint16_t>(block), data);
    if (ioctl(fd, HIDIOCSOUTPUT(kOutputReportSize), report.data()) < 0) {
      std::fprintf(stderr, "bare-ioctl-loop: HIDIOCSOUTPUT, block %ld: %s\n", block,
                   std::strerror(errno));
      return 1;
    }
    if (flood) continue;
    status[0] = kReportId;
    if (ioctl(fd, HIDIOCGINPUT(kStatusReportSize), status.data()) < 0) {
      std::fprintf(stderr, "bare-ioctl-loop: HIDIOCGINPUT, block %ld: %s\n", block,
                   std::strerror(errno));
      return 1;
    }
    // The device must really have taken each block, or the timing means nothing.
    const DeviceStatus decoded = DecodeStatus(status);
    if (decoded.state != STATE_dfuDNLOAD_IDLE ||
        decoded.next_block != static_cast<std::uint16_t>(block + 1)) {
      std::fprintf(stderr, "bare-ioctl-loop: block %ld not acknowledged (state %u, next %u)\n",
                   block, decoded.state, decoded.next_block);
      return 1;
    }
  }
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  close(fd);
  std::printf("bare-ioctl-loop: %ld blocks through %s in %.3f s: %.1f us per block\n", blocks,
              node.c_str(), elapsed.count() / 1e6, blocks > 0 ? elapsed.count() / blocks : 0.0);
  return 0;
}
