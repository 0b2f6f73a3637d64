// What `history` asks of a store, and the answers both stores give alike: the filter, its
// times, and the summary per local day and image.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/download_record.h"

namespace brindle::records {

struct HistoryFilter {
  std::string serial{};         // exact; empty: any
  std::string sha256_prefix{};  // lower-case hex; empty: any
  std::string since{};          // UTC text (as stored): records started at or after; empty: any
  std::string until{};          // UTC text: records started before; empty: any
  std::string result{};         // "pass", "fail", "stopped"; empty: any
  std::string station{};        // exact; empty: any
};

// A WHERE clause (empty, or starting with " WHERE") and its values in order. `placeholder`
// gives the store's parameter mark for the nth value (1-based): "?" or "$n".
struct WhereClause {
  std::string sql;
  std::vector<std::string> values;
};
WhereClause BuildWhere(const HistoryFilter& filter,
                       const std::function<std::string(int)>& placeholder,
                       const std::string& time_cast);

// An --since or --until value: "2026-12-15", "2026-12-15T08:30", "2026-12-15 08:30:15",
// with an optional "Z" or "+01:00"; local time unless an offset is given. `end_of` makes a
// bound for --until: a date covers its whole day, a time its own millisecond. Nothing when
// the text is none of these.
std::optional<std::string> ParseTimeBound(const std::string& text, bool end_of);

// The local date ("2026-12-15") of a stored UTC time.
std::string LocalDateOf(const std::string& utc_text);

struct SummaryRow {
  std::string day;  // local date
  std::string image_sha256;
  std::string image_path;  // as the latest record of the group names it
  int passed = 0;
  int failed = 0;
  int stopped = 0;
  // passed / (passed + failed); stopped downloads say nothing about the boards. Nothing when
  // none passed or failed.
  std::optional<double> yield() const;
};

// Per local day and image, in day order, then by image.
std::vector<SummaryRow> Summarize(const std::vector<DownloadRecord>& records);

// What every store answers to.
class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  // The matching records, oldest first; nothing, with `error` set, when the store fails.
  virtual std::optional<std::vector<DownloadRecord>> Query(const HistoryFilter& filter,
                                                           std::string* error) = 0;
};

}  // namespace brindle::records
