#include "device/linux/hidraw_access.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace brindle {

namespace {

// The node's group when it is one a user could be made a member of.
std::string GrantingGroup(const std::string& devnode) {
  struct stat info {};
  if (stat(devnode.c_str(), &info) != 0 || info.st_gid == 0 || (info.st_mode & S_IRWXG) == 0) {
    return {};
  }
  const group* entry = getgrgid(info.st_gid);
  return entry ? entry->gr_name : std::to_string(info.st_gid);
}

}  // namespace

OpenedNode OpenHidraw(const std::string& devnode) {
  int fd;
  do {
    fd = open(devnode.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? OpenedNode{-1, errno} : OpenedNode{fd, 0};
}

NodeLockResult LockHidraw(int fd) {
  // flock() rather than fcntl() locks: those belong to the process, so a second search in
  // the same process (a station's other jobs, the window's next connect) would pass them.
  // flock() ties the lock to the open file description, released by its last close.
  int result;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return {NodeLock::Held, 0};
  const int error = errno;
  if (error == EWOULDBLOCK) return {NodeLock::Busy, error};
  // ENOLCK and the like: a /dev without lock support. The lock only guards against our own
  // front ends colliding; refusing the device for it would take away the download itself.
  return {NodeLock::NotTaken, error};
}

std::optional<HidIds> ReadHidrawIds(int fd) {
  hidraw_devinfo info{};
  if (ioctl(fd, HIDIOCGRAWINFO, &info) < 0) return std::nullopt;
  // The kernel declares the IDs signed; they are 16-bit numbers.
  return HidIds{static_cast<std::uint16_t>(info.bustype), static_cast<std::uint16_t>(info.vendor),
                static_cast<std::uint16_t>(info.product)};
}

std::string ErrorText(int error) {
  char buffer[128];
  // The GNU variant: answers either `buffer` or a static string.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string OpenFailureAdvice(const std::string& devnode, int error) {
  switch (error) {
    case EACCES:
    case EPERM: {
      std::string advice =
          std::string("Install the udev rule ") + kUdevRuleFile +
          " (see DEVICE ACCESS in brindleiap-cli(1)), reload udev and re-plug the device";
      const std::string group = GrantingGroup(devnode);
      if (!group.empty()) advice += ", or add your user to group '" + group + "' and log in again";
      return advice + ".";
    }
    case EBUSY:
      return "Another program holds the device open exclusively; close it and try again.";
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "The device went away, or its node was not created; re-plug it and try again.";
    default:
      return {};
  }
}

std::string HidrawNodeProblem(const std::string& path, bool may_be_missing) {
  if (path.empty()) return "empty path; name a hidraw node such as /dev/hidraw0";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT && may_be_missing) return {};
    return std::strerror(errno);
  }
  if (!S_ISCHR(info.st_mode)) {
    const char* what = S_ISDIR(info.st_mode)   ? "a directory"
                       : S_ISREG(info.st_mode) ? "a regular file"
                                               : "not a character device";
    return std::string(what) + ", not a hidraw node";
  }
  // The kernel names the class of every character device in sysfs; only without sysfs is
  // the node taken on trust (the search then checks it).
  const std::string sys = "/sys/dev/char/" + std::to_string(major(info.st_rdev)) + ":" +
                          std::to_string(minor(info.st_rdev));
  std::error_code error;
  const auto subsystem = std::filesystem::read_symlink(sys + "/subsystem", error);
  if (error) {
    if (!std::filesystem::exists("/sys/dev/char", error)) return {};
    return "not a hidraw node";
  }
  if (subsystem.filename() != "hidraw") {
    return "a " + subsystem.filename().string() + " device, not a hidraw node";
  }
  return {};
}

}  // namespace brindle
