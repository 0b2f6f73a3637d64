/*
 * Decides whether history is kept, and where: in a local SQLite file, or on a server with a local
 * path beside it. The command line outranks the environment, which outranks the default path. No
 * file or folder is created here.
 */
#include "history/history_location.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "history/postgres_store.h"

namespace brindle::history {

namespace {

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/tmp";
}

}  // namespace

std::string DefaultHistoryPath() {
  // XDG: a relative value is to be ignored.
  const char* state = std::getenv("XDG_STATE_HOME");
  // An unset, empty or relative value falls back to the home folder; testing the first character
  // covers the last two.
  std::string folder =
      state != nullptr && state[0] == '/' ? std::string(state) : HomeFolder() + "/.local/state";
  return folder + "/brindleiap/history.sqlite3";
}

// Nothing returned means a bad setting, with the reason in *error, which must not be null; a
// default HistoryTarget means history is off.
std::optional<HistoryTarget> ResolveHistory(const HistoryChoice& choice, const char* environment,
                                            std::string* error) {
  if (choice.no_history) return HistoryTarget{};
  std::string value;
  std::string source;
  if (choice.option_given) {
    value = choice.option_value;
    source = "--history";
  } else if (choice.simulated) {
    // A simulated run ignores the environment and records only when the option is given.
    return HistoryTarget{};
  } else if (environment != nullptr) {
    value = environment;
    source = "BRINDLEIAP_HISTORY";
  } else {
    return HistoryTarget{.enabled = true, .local_path = DefaultHistoryPath(), .server_url = {}};
  }
  if (value == "off") return HistoryTarget{};
  // A variable that is set but empty is an error, unlike one that is unset.
  if (value.empty()) {
    *error = source + " is empty: give a SQLite file, a postgresql:// URL, or off";
    return std::nullopt;
  }
  if (!IsServerUrl(value))
    return HistoryTarget{.enabled = true, .local_path = value, .server_url = {}};
  const std::string problem = CheckServerUrl(value);
  if (!problem.empty()) {
    *error = source + ": the URL " + problem;
    return std::nullopt;
  }
  return HistoryTarget{.enabled = true, .local_path = DefaultHistoryPath(), .server_url = value};
}

}  // namespace brindle::history
