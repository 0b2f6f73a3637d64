// Opening a hidraw node, and telling the user what to do when that fails.
#pragma once

#include <optional>
#include <string>

#include "device/linux/hidraw_enumeration.h"

namespace brindle {

// The file descriptor, or -1 with `error` set to errno.
struct OpenedNode {
  int fd = -1;
  int error = 0;
};

// Read and write, close-on-exec; retried when a signal interrupts it.
OpenedNode OpenHidraw(const std::string& devnode);

// Whether this program now holds the node against other writers.
enum class NodeLock {
  Held,      // until the descriptor's last copy closes
  Busy,      // another open of the node holds it: another program is using the device
  NotTaken,  // the file system could not lock it (`error` says why); the node is usable as is
};
struct NodeLockResult {
  NodeLock lock = NodeLock::NotTaken;
  int error = 0;
};

// Takes the advisory lock by which the tool's front ends (command line, stations, window)
// keep from writing to one device at once. Only a descriptor that becomes a connection
// takes it: access checks that close at once would make a concurrent search see the node
// busy for no reason.
NodeLockResult LockHidraw(int fd);

// The bus and IDs the kernel reports for an open node; nothing when it will not say.
std::optional<HidIds> ReadHidrawIds(int fd);

// What fixes a failed open of `devnode` with errno `error`, as one sentence without a line
// end; empty when there is nothing better to say than the error itself.
std::string OpenFailureAdvice(const std::string& devnode, int error);

// strerror's text, safe from any thread.
std::string ErrorText(int error);

// The name of the udev rule file that grants access to Brindle devices.
inline constexpr const char* kUdevRuleFile = "70-brindleiap.rules";

// Why `path` is no hidraw character device ("a regular file, not a hidraw node"); empty when
// it is one. A missing path is accepted only when it may appear later.
std::string HidrawNodeProblem(const std::string& path, bool may_be_missing);

}  // namespace brindle
