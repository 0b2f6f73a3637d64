// `history`: the downloads kept in the history, filtered, as a table or JSON Lines, or
// counted per local day and image.
#pragma once

#include <cstdio>
#include <string>

#include "records/history_location.h"

namespace brindle::cli {

struct HistoryOptions {
  records::HistoryChoice where;  // --history; the default file otherwise
  std::string serial;
  std::string sha256;  // a prefix, any case
  std::string since;   // ISO 8601, local unless an offset is given
  std::string until;
  std::string result;  // pass, fail or stopped
  std::string station;
  bool json = false;
  bool summary = false;
};

// Answers the exit code: 0, 1 when the history could not be read, 2 for a refused filter.
int RunHistoryCommand(const HistoryOptions& options, std::FILE* out);

}  // namespace brindle::cli
