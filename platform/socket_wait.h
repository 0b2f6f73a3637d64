// Waiting on a network connection that a client library opened.
#pragma once

#include <chrono>

namespace brindle::platform {

enum class SocketReady { Ready, TimedOut, Failed };

// Waits until `socket` can be read (or written, with `for_writing`), at most `timeout`. An
// interrupted wait is not a failure: it answers TimedOut for the caller to try again.
SocketReady WaitForSocket(int socket, bool for_writing, std::chrono::milliseconds timeout);

}  // namespace brindle::platform
