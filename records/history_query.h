// What `history` asks of a store, and the answers both stores give alike: the filter, its
// times, and the summary per local day and image.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// The records the summary counts, for a client that groups them itself: the columns day
// (`day_of`; none when it is empty, for a client that tells the day from started_at), key
// (image or station), serial, started_at, record_id and result, the records of each serial one
// after another, so that the client holds one serial's boards at a time.
WhereClause BuildSummaryScan(const HistoryFilter& filter, const std::string& day_of,
                             const std::function<std::string(int)>& placeholder,
                             const std::string& time_cast);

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

// One record as the summary counts it: its local day, what it is grouped by (image or
// station), and what tells its board and the board's first try.
struct SummaryFacts {
  std::string_view day;
  std::string_view key;
  std::string_view serial;
  std::string_view started_at;
  std::string_view record_id;
  std::string_view result;
  std::string_view image_path{};  // empty when the store looks it up afterwards
};

// The summary made from records one at a time, for a store that cannot group by local day
// itself or that groups faster in the client: it holds a row per day and image, never the
// records.
class SummaryBuilder {
 public:
  // With `serials_together`, the records of one serial come one after another (in any order
  // among themselves): a board's first try is settled when its serial's records end, and only
  // that serial's boards are held. Otherwise records may come in any order, and every board is
  // held to the end.
  explicit SummaryBuilder(bool by_station = false, bool serials_together = false)
      : by_station_(by_station), serials_together_(serials_together) {}
  void Add(const DownloadRecord& record);
  void Add(const SummaryFacts& facts);
  // Per local day and image (or station), in day order, then by image (or station).
  std::vector<SummaryRow> Rows() const;
  // When the latest record of `row`'s group started, for a store that looks its image path up.
  std::string LatestStartOf(const SummaryRow& row) const;

 private:
  // A board's first record that passed or failed: when it started, its id, whether it passed.
  struct FirstTry {
    std::string started_at;
    std::string record_id;
    bool passed = false;
    // Whether `facts` tried earlier: by start, then by id.
    bool After(const SummaryFacts& facts) const;
    void Take(const SummaryFacts& facts);
  };
  struct Group {
    SummaryRow row;
    std::string latest;
    // Its boards whose first try may still change, by serial (records in any order).
    std::map<std::string, FirstTry, std::less<>> open_boards;
  };
  // A board of the serial being read, with `serials_together`, and the group it is in.
  struct HeldTry {
    Group* group = nullptr;
    FirstTry first;
  };
  using Key = std::pair<std::string, std::string>;
  struct DayThenKey {
    using is_transparent = void;
    using Views = std::pair<std::string_view, std::string_view>;
    static Views ViewOf(const Key& key) { return {key.first, key.second}; }
    static Views ViewOf(const Views& views) { return views; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return ViewOf(a) < ViewOf(b);
    }
  };
  Group& GroupOf(std::string_view day, std::string_view key);
  void CountFirstTry(const SummaryFacts& facts, Group& group);
  void SettleHeld();
  static void CountBoard(SummaryRow& row, bool first_passed);

  bool by_station_;
  bool serials_together_;
  std::map<Key, Group, DayThenKey> groups_;
  std::string held_serial_;
  // The first HeldTry entries of held_ belong to held_serial_; the rest keep their memory.
  std::vector<HeldTry> held_;
  std::size_t held_count_ = 0;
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
