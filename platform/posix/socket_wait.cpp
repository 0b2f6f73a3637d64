/*
 * Waits for one socket with a single poll() call and sorts the result into three answers.
 */
#include "platform/socket_wait.h"

#include <poll.h>

#include <cerrno>

namespace brindle::platform {

SocketReady WaitForSocket(int socket, bool for_writing, std::chrono::milliseconds timeout) {
  pollfd watched{
      .fd = socket, .events = static_cast<short>(for_writing ? POLLOUT : POLLIN), .revents = 0};
  const int ready = poll(&watched, 1, static_cast<int>(timeout.count()));
  // poll() also reports POLLERR and POLLHUP unasked, so a broken connection answers Ready too.
  if (ready > 0) return SocketReady::Ready;
  if (ready == 0 || errno == EINTR) return SocketReady::TimedOut;
  return SocketReady::Failed;
}

}  // namespace brindle::platform
