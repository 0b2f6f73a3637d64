#include "records/history_location.h"

#include <cstdlib>

#include "platform/host.h"
#include "records/postgres_store.h"

namespace brindle::records {

std::string DefaultHistoryPath() {
  return (platform::StateDirectory() / "history.sqlite3").string();
}

std::optional<HistoryTarget> ResolveHistory(const HistoryChoice& choice, const char* environment,
                                            std::string* error) {
  if (choice.no_history) return HistoryTarget{};
  std::string value;
  std::string source;
  if (choice.option_given) {
    value = choice.option_value;
    source = "--history";
  } else if (choice.simulated) {
    return HistoryTarget{};
  } else if (environment != nullptr) {
    value = environment;
    source = "BRINDLEIAP_HISTORY";
  } else {
    return HistoryTarget{.enabled = true, .local_path = DefaultHistoryPath(), .server_url = {}};
  }
  if (value == "off") return HistoryTarget{};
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

}  // namespace brindle::records
