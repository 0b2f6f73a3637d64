/*
 * Tells the host's name and the folders for the user's files, with a fallback for each answer the
 * system withholds. The state folder builds on the home folder unless the environment names an
 * absolute one. These functions only work out paths and create nothing.
 */
#include "platform/host.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace brindle::platform {

std::string HostName() {
  // One byte more than gethostname may fill, so a name cut at the limit still ends in zero.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::filesystem::path HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/tmp";
}

std::filesystem::path StateDirectory() {
  // XDG: a relative value is to be ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::filesystem::path folder = state != nullptr && state[0] == '/'
                                           ? std::filesystem::path(state)
                                           : HomeDirectory() / ".local/state";
  return folder / "brindleiap";
}

}  // namespace brindle::platform
