// Where the history goes: a SQLite file on this machine, and a PostgreSQL server beside it
// when one is named. What turns it off, and the default place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindle::records {

struct HistoryTarget {
  bool enabled = false;
  std::string local_path{};  // the SQLite file: the history, or with a server its spool
  std::string server_url{};  // empty: no server
  // Asked for by --history or BRINDLEIAP_HISTORY: a record it cannot keep fails the run.
  bool named = false;
};

struct HistoryChoice {
  bool no_history = false;    // --no-history
  bool option_given = false;  // --history VALUE
  std::string option_value{};
  // Downloads into virtual devices: recorded only when --history says where, so that demos
  // and tests leave the user's history alone.
  bool simulated = false;
};

// "$XDG_STATE_HOME/brindleiap/history.sqlite3", "~/.local/state/..." when it is unset.
std::string DefaultHistoryPath();

// The history a command writes to, from its options and BRINDLEIAP_HISTORY (`environment`,
// null when unset). A value that begins with a URL's scheme or whose first word is
// "keyword=value" is a server string, never a file name (IsServerUrl). Nothing, with `error`
// set, for a value that is refused: empty, or a server string that is no PostgreSQL URL or
// keyword=value list libpq can read, or that holds a secret (the error never repeats it).
std::optional<HistoryTarget> ResolveHistory(const HistoryChoice& choice, const char* environment,
                                            std::string* error);

// Why the file at `path` may not be the history: it is one of `inputs` (the image, the
// configuration text, the log), it is no regular file, or it holds something other than a
// SQLite database (an empty file counts as a new history). Empty when it may be, or does not
// exist yet. A database that fails its checks later is damaged, not refused here.
std::string HistoryFileProblem(const std::string& path,
                               const std::vector<std::filesystem::path>& inputs);

// Whether the file at `path` starts as every SQLite database does.
bool HasSqliteHeader(const std::string& path);

}  // namespace brindle::records
