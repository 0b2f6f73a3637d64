// What `history` asks of a store, and the answers both stores give alike: the filter, its
// times, and the summary per local day and image.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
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
  std::string kind{};           // exact outcome kind; empty: any
  int limit = 0;                // the N most recent of what matches; 0: all
  // The last of each board's matching records (a record without a serial is a board of its
  // own); `rework` keeps those that failed.
  bool latest = false;
  bool rework = false;
  bool attempts = false;    // count each listed record's attempt number (DownloadRecord::attempt)
  bool by_station = false;  // a summary per local day and station, not per day and image
};

// A WHERE clause (empty, or starting with " WHERE") and its values in order. `placeholder`
// gives the store's parameter mark for the nth value (1-based): "?" or "$n". Every condition
// is one an index answers: a prefix is a range. Text values are made valid UTF-8 as a
// record's fields are (utf8_text.h), so that they find what was kept of the same bytes.
struct WhereClause {
  std::string sql;
  std::vector<std::string> values;
};
WhereClause BuildWhere(const HistoryFilter& filter,
                       const std::function<std::string(int)>& placeholder,
                       const std::string& time_cast);

// An --since or --until value: "2026-12-15", "2026-12-15T08:30", "2026-12-15 08:30:15",
// with an optional "Z" or "+01:00"; local time unless an offset is given; years 0001 to 9999.
// `end_of` makes a bound for --until: a date covers its whole day, a time its own millisecond.
// Nothing when the text is none of these or names no real day, time or offset; an empty text
// for a bound that leaves no stored time out (an --until past 9999, a --since before 0001).
// The whole listing: the stored `columns` of the matching records, oldest first, after the
// choices that pick among them: each board's last, then the N most recent. With
// `filter.attempts`, each row's attempt number follows the columns.
WhereClause BuildListing(const HistoryFilter& filter, const std::string& columns,
                         const std::function<std::string(int)>& placeholder,
                         const std::string& time_cast);

// The summary, counted by the store in one pass over the records: one row per local day and
// image (or station) with the columns day, key (image or station), image path (empty per
// station), passed, failed, stopped, boards and first_passed, in day order, then by key.
// `day_of` is the SQL of a record's local date ("2026-12-15"), `time_text` of its start as
// fixed-width UTC text; the filter's values take the placeholders from `first_value` on.
WhereClause BuildSummary(const HistoryFilter& filter, const std::string& day_of,
                         const std::string& time_text,
                         const std::function<std::string(int)>& placeholder,
                         const std::string& time_cast, int first_value);

std::optional<std::string> ParseTimeBound(const std::string& text, bool end_of);

// The local date ("2026-12-15") of a stored UTC time.
std::string LocalDateOf(const std::string& utc_text);

struct SummaryRow {
  std::string day;           // local date
  std::string image_sha256;  // per day and image; empty per day and station
  std::string image_path;    // as the latest record of the group names it
  std::string station;       // per day and station; empty per day and image
  int passed = 0;
  int failed = 0;
  int stopped = 0;
  // Boards with a record that passed or failed in the group (a record without a serial is a
  // board of its own), and those whose first such record passed.
  int boards = 0;
  int first_passed = 0;
  // passed / (passed + failed); stopped downloads say nothing about the boards. Nothing when
  // none passed or failed.
  std::optional<double> yield() const;
  // first_passed / boards; nothing without boards.
  std::optional<double> first_pass_yield() const;
  bool operator==(const SummaryRow&) const = default;
};

// The summary made from records one at a time, for a store that cannot group by local day
// itself: it holds a row per day and image, never the records.
class SummaryBuilder {
 public:
  explicit SummaryBuilder(bool by_station = false) : by_station_(by_station) {}
  // Records in any order.
  void Add(const DownloadRecord& record);
  // Per local day and image (or station), in day order, then by image (or station).
  std::vector<SummaryRow> Rows() const;

 private:
  using Key = std::pair<std::string, std::string>;
  // A board's first record that passed or failed: when it started, and whether it passed.
  using FirstRecord = std::tuple<std::string, std::string, bool>;
  bool by_station_;
  std::map<Key, SummaryRow> rows_;
  std::map<Key, std::string> latest_;
  // Each group's boards; held only where the store cannot count them itself.
  std::map<Key, std::map<std::string, FirstRecord>> firsts_;
};

// Per local day and image (or station), in day order, then by image (or station).
std::vector<SummaryRow> Summarize(const std::vector<DownloadRecord>& records,
                                  bool by_station = false);

// Given each matching record in turn; false stops the reading.
using RecordSink = std::function<bool(const DownloadRecord&)>;

// What every store answers to.
class HistoryReader {
 public:
  virtual ~HistoryReader() = default;
  // The matching records, oldest first, one at a time: none is held after `each` has had it.
  // False, with `error` set, when the store fails.
  virtual bool Each(const HistoryFilter& filter, const RecordSink& each, std::string* error) = 0;
  // The matching records per local day and image, counted by the store.
  virtual std::optional<std::vector<SummaryRow>> Summary(const HistoryFilter& filter,
                                                         std::string* error) = 0;
  // Every matching record at once, for answers known to be small.
  std::optional<std::vector<DownloadRecord>> Query(const HistoryFilter& filter, std::string* error);
};

}  // namespace brindle::records
