// Which events a wait listens to depends on whether udevd runs: a stale control socket, left
// by a udevd that was stopped, must not count.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "device/linux/hidraw_arrival_monitor.h"
#include "tests/common/scratch_dir.h"

namespace brindle {
namespace {

// A SEQPACKET socket bound at `path`, as udevd's control socket is; listening when asked.
int BindControlSocket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  return fd;
}

TEST(UdevdRunning, OnlyAListenerCounts) {
  ScratchDir dir;
  const std::string control = (dir / "control").string();
  EXPECT_FALSE(UdevdRunning(control)) << "no socket at all";

  const int listener = BindControlSocket(control, true);
  EXPECT_TRUE(UdevdRunning(control));
  close(listener);
  // The file stays behind the closed socket, as after `udevadm control --exit`.
  EXPECT_EQ(access(control.c_str(), F_OK), 0);
  EXPECT_FALSE(UdevdRunning(control));
}

}  // namespace
}  // namespace brindle
