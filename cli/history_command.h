// `history`: the downloads kept in the history, filtered, as a table or JSON Lines, or
// counted per local day and image.
#pragma once

#include <cstdio>
#include <string>

#include "service/history_reading.h"

namespace brindle::cli {

struct HistoryOptions {
  service::HistoryQuestion question;
  bool json = false;
  bool csv = false;         // RFC 4180, the --json fields in their order
  bool prune_sent = false;  // remove what the server has, instead of showing anything
  int older_than_days = 0;
  bool create_schema = false;  // make the server's tables, instead of showing anything
};

// Answers the exit code: 0, 1 when the history could not be read, 2 for a refused filter.
int RunHistoryCommand(const HistoryOptions& options, std::FILE* out);

}  // namespace brindle::cli
