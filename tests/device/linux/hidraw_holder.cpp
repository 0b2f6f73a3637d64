// A second front end in a process of its own: finds the device on the node given with the
// real finder, answers "held" or "none" on standard output, and keeps the connection until
// its standard input ends. Started by a test under the test bed's environment (umockdev's
// preload library and UMOCKDEV_DIR), which it inherits; its ioctls are answered by the
// test's handlers.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "device/linux/hid_device_finder.h"

namespace {

class DiscardedLog final : public brindle::StatusLog {
 public:
  void Append(std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s /dev/hidrawN\n", argv[0]);
    return 2;
  }
  brindle::CHidDeviceFinder finder(brindle::HidDeviceFinderOptions{
      .only_node = argv[1], .diagnostics = [](brindle::DiagnosticKind, std::string_view) {}});
  DiscardedLog log;
  auto connection = finder.Find(brindle::kDefaultVendorId, brindle::kDefaultProductId, log);
  std::puts(connection ? "held" : "none");
  std::fflush(stdout);

  char byte;
  ssize_t n;
  do {
    n = read(STDIN_FILENO, &byte, 1);
  } while (n > 0 || (n < 0 && errno == EINTR));
  if (connection) connection->Close();
  return 0;
}
