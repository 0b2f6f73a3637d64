#include "platform/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brindle::platform {

bool OpenClosedStandardStreams() {
  bool all_open = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number: this one, since the lower ones are open by now.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened < 0) {
      all_open = false;
    } else if (opened != fd) {
      all_open = dup2(opened, fd) == fd && all_open;
      close(opened);
    }
  }
  return all_open;
}

}  // namespace brindle::platform
