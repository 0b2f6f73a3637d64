// The history on SQLite: records kept whole, the filters and the summary, the schema brought
// forward from an older version, and a damaged or unwritable file met with a warning.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/download_record.h"
#include "records/history_location.h"
#include "records/history_query.h"
#include "records/history_recorder.h"
#include "records/sqlite_store.h"
#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle::records {
namespace {

using namespace std::chrono_literals;

DownloadRecord Sample(const std::string& serial, const std::string& started,
                      const std::string& result, const std::string& sha256 = "5972ab",
                      const std::string& station = "line-1") {
  DownloadRecord record;
  record.record_id = NewRecordId();
  record.started_at = started;
  record.ended_at = started;
  record.station = station;
  record.front_end = "brindleiap-cli";
  record.tool_version = "1.0.0";
  record.device_node = "/dev/hidraw3";
  record.serial = serial;
  record.port = "1-2.3";
  record.vid_pid = "7A3E:5C21";
  record.image_path = "/srv/fw/" + sha256 + ".bin";
  record.image_size = 5000;
  record.image_type = "kvm";
  record.image_sha256 = sha256;
  record.result = result;
  record.outcome_kind = result == "pass"      ? "passed"
                        : result == "stopped" ? "stopped"
                                              : "never_ready";
  record.block = 5;
  record.last_error = result == "pass" ? "" : "the device never became ready";
  record.bytes_acknowledged = result == "pass" ? 5000 : 0;
  record.written_sha256 = sha256;
  record.operator_name = "A. Jensen";
  record.work_order = "WO-118";
  return record;
}

// The C library's time zone, from TZ.
void SetZone(const char* zone) {
#ifdef _WIN32
  _putenv_s("TZ", zone == nullptr ? "" : zone);
  _tzset();
#else
  if (zone != nullptr) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

// Warnings the recorder gives, collected from its thread.
struct Warnings {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      texts.push_back(text);
    };
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string joined;
    for (const auto& text : texts) joined += text + "\n";
    return joined;
  }
};

// Times are read in one zone for every test: UTC+2 all year, so that a local day differs
// from the UTC one.
class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = getenv("TZ");
    saved_zone_ = zone == nullptr ? "" : zone;
    had_zone_ = zone != nullptr;
    SetZone("XST-2");
  }
  void TearDown() override { SetZone(had_zone_ ? saved_zone_.c_str() : nullptr); }

  std::unique_ptr<SqliteStore> Open(std::string* warning = nullptr) {
    std::string error;
    std::string ignored;
    auto store = SqliteStore::Open(path_, nullptr, &error, warning ? warning : &ignored);
    EXPECT_TRUE(store) << error;
    return store;
  }

  ScratchDir dir_;
  std::string path_ = (dir_ / "state/brindleiap/history.sqlite3").string();

 private:
  std::string saved_zone_;
  bool had_zone_ = false;
};

TEST_F(HistoryStore, KeepsEveryFieldOfARecord) {
  auto store = Open();
  DownloadRecord passed = Sample("B1234", "2026-12-15T07:01:02.345Z", "pass");
  passed.chip_revision = 1;
  DownloadRecord failed = Sample("B1235", "2026-12-15T07:02:00.000Z", "fail");
  failed.last_error = "Download failed at GET_STATUS: \"quoted\", 'single', ünïcode";
  std::string error;
  ASSERT_TRUE(store->Insert(passed, false, &error)) << error;
  ASSERT_TRUE(store->Insert(failed, false, &error)) << error;
  auto records = store->Query({}, &error);
  ASSERT_TRUE(records) << error;
  EXPECT_EQ(*records, (std::vector<DownloadRecord>{passed, failed}));
}

TEST_F(HistoryStore, ARecordIdIsKeptOnce) {
  auto store = Open();
  const DownloadRecord record = Sample("B1", "2026-12-15T07:00:00.000Z", "pass");
  std::string error;
  ASSERT_TRUE(store->Insert(record, false, &error));
  EXPECT_FALSE(store->Insert(record, false, &error));
  EXPECT_EQ(store->Query({}, &error)->size(), 1u);
}

struct FilterCase {
  std::string name;
  HistoryFilter filter;
  std::vector<std::string> serials;  // of the records answered, in order
  // --since and --until as typed: read in the test's zone when the test runs.
  std::string since{};
  std::string until{};
};

class HistoryFilters : public HistoryStore, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(HistoryFilters, AnswerTheMatchingRecordsOldestFirst) {
  auto store = Open();
  std::string error;
  for (const auto& record : {
           Sample("A", "2026-12-14T21:59:59.999Z", "pass", "aaaa1111"),  // 23:59:59 local
           Sample("B", "2026-12-14T22:00:00.000Z", "fail", "aaaa2222"),  // 00:00 on the 15th
           Sample("C", "2026-12-15T08:30:00.000Z", "stopped", "bbbb1111", "line-2"),
           Sample("A", "2026-12-15T09:00:00.000Z", "fail", "aaaa1111", "line-2"),
       }) {
    ASSERT_TRUE(store->Insert(record, false, &error)) << error;
  }
  HistoryFilter filter = GetParam().filter;
  if (!GetParam().since.empty()) filter.since = ParseTimeBound(GetParam().since, false).value();
  if (!GetParam().until.empty()) filter.until = ParseTimeBound(GetParam().until, true).value();
  auto records = store->Query(filter, &error);
  ASSERT_TRUE(records) << error;
  std::vector<std::string> serials;
  for (const auto& record : *records) serials.push_back(record.serial);
  EXPECT_EQ(serials, GetParam().serials);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryFilters,
    ::testing::Values(FilterCase{"none", {}, {"A", "B", "C", "A"}},
                      FilterCase{"serial", {.serial = "A"}, {"A", "A"}},
                      FilterCase{"serial_unknown", {.serial = "Z"}, {}},
                      FilterCase{"sha256_prefix", {.sha256_prefix = "aaaa"}, {"A", "B", "A"}},
                      FilterCase{"sha256_longer_prefix", {.sha256_prefix = "aaaa1"}, {"A", "A"}},
                      FilterCase{"result", {.result = "fail"}, {"B", "A"}},
                      FilterCase{"station", {.station = "line-2"}, {"C", "A"}},
                      FilterCase{"serial_and_station", {.serial = "A", .station = "line-2"}, {"A"}},
                      FilterCase{"kind", {.kind = "never_ready"}, {"B", "A"}},
                      FilterCase{"kind_is_exact", {.kind = "never"}, {}},
                      // The most recent, still oldest first; after the filters.
                      FilterCase{"limit", {.limit = 2}, {"C", "A"}},
                      FilterCase{"limit_above_the_count", {.limit = 9}, {"A", "B", "C", "A"}},
                      FilterCase{
                          "limit_after_filters", {.sha256_prefix = "aaaa", .limit = 2}, {"B", "A"}},
                      FilterCase{"limit_and_kind", {.kind = "never_ready", .limit = 1}, {"A"}},
                      // Local dates: the 15th begins at 22:00 UTC on the 14th.
                      FilterCase{"since_local_date", {}, {"B", "C", "A"}, "2026-12-15"},
                      FilterCase{"until_local_date_is_inclusive", {}, {"A"}, "", "2026-12-14"},
                      FilterCase{"since_local_time", {}, {"C", "A"}, "2026-12-15T10:30"},
                      FilterCase{"since_utc_time", {}, {"C", "A"}, "2026-12-15T08:30:00Z"},
                      FilterCase{"since_offset_time", {}, {"C", "A"}, "2026-12-15T09:30:00+01:00"},
                      // Instants, not text: a bound past 9999 or before 1000 is no
                      // five- or three-digit year compared as text.
                      FilterCase{"until_the_last_day", {}, {"A", "B", "C", "A"}, "", "9999-12-31"},
                      FilterCase{"since_year_999", {}, {"A", "B", "C", "A"}, "0999-12-31"},
                      FilterCase{"until_year_1", {}, {}, "", "0001-01-01"},
                      FilterCase{"serial_not_utf8", {.serial = "A\xff"}, {}},
                      FilterCase{"until_time_includes_its_millisecond",
                                 {},
                                 {"A", "B", "C"},
                                 "",
                                 "2026-12-15T08:30:00Z"}),
    testing::ParamName());

struct LatestCase {
  std::string name;
  HistoryFilter filter;
  std::vector<std::string> boards;  // serial/result of the records answered, in order
};

class LatestRecords : public HistoryStore, public ::testing::WithParamInterface<LatestCase> {};

// Retries of a serial, boards without a serial, two images, and a run stopped after a failure.
TEST_P(LatestRecords, AnswerEachBoardsLastRecordAfterTheFilters) {
  auto store = Open();
  std::string error;
  for (const auto& record : {
           Sample("A", "2026-12-15T08:00:00.000Z", "fail", "aaaa"),
           Sample("B", "2026-12-15T08:05:00.000Z", "pass", "aaaa"),
           Sample("", "2026-12-15T08:10:00.000Z", "fail", "aaaa"),
           Sample("A", "2026-12-15T08:15:00.000Z", "pass", "aaaa"),
           Sample("C", "2026-12-15T08:20:00.000Z", "fail", "bbbb"),
           Sample("B", "2026-12-15T08:25:00.000Z", "fail", "bbbb"),
           Sample("", "2026-12-15T08:30:00.000Z", "pass", "aaaa"),
           Sample("C", "2026-12-15T08:35:00.000Z", "stopped", "bbbb"),
       }) {
    ASSERT_TRUE(store->Insert(record, false, &error)) << error;
  }
  auto records = store->Query(GetParam().filter, &error);
  ASSERT_TRUE(records) << error;
  std::vector<std::string> boards;
  for (const auto& record : *records) boards.push_back(record.serial + "/" + record.result);
  EXPECT_EQ(boards, GetParam().boards);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LatestRecords,
    ::testing::Values(
        LatestCase{"latest", {.latest = true}, {"/fail", "A/pass", "B/fail", "/pass", "C/stopped"}},
        // A stopped run after a failure is no failure.
        LatestCase{"rework", {.rework = true}, {"/fail", "B/fail"}},
        LatestCase{"latest_of_one_image",
                   {.sha256_prefix = "bbbb", .latest = true},
                   {"B/fail", "C/stopped"}},
        LatestCase{"rework_of_one_image", {.sha256_prefix = "bbbb", .rework = true}, {"B/fail"}},
        LatestCase{"latest_after_the_result_filter",
                   {.result = "fail", .latest = true},
                   {"A/fail", "/fail", "C/fail", "B/fail"}},
        LatestCase{"latest_then_limit", {.limit = 2, .latest = true}, {"/pass", "C/stopped"}},
        LatestCase{"rework_of_a_serial", {.serial = "A", .rework = true}, {}}),
    testing::ParamName());

struct AttemptCase {
  std::string name;
  HistoryFilter filter;
  std::vector<std::string> attempts;  // serial/sha256/attempt of the records answered, in order
};

class AttemptNumbers : public HistoryStore, public ::testing::WithParamInterface<AttemptCase> {};

// Counted over the whole store, whatever the filters keep; per serial and image.
TEST_P(AttemptNumbers, CountEachRecordsPlaceAmongItsSerialAndImage) {
  auto store = Open();
  std::string error;
  for (const auto& record : {
           Sample("A", "2026-12-15T08:00:00.000Z", "fail", "aaaa"),
           Sample("", "2026-12-15T08:05:00.000Z", "fail", "aaaa"),
           Sample("A", "2026-12-15T08:10:00.000Z", "stopped", "aaaa"),
           Sample("A", "2026-12-15T08:15:00.000Z", "pass", "bbbb"),
           Sample("", "2026-12-15T08:20:00.000Z", "pass", "aaaa"),
           Sample("A", "2026-12-16T08:00:00.000Z", "pass", "aaaa"),
       }) {
    ASSERT_TRUE(store->Insert(record, false, &error)) << error;
  }
  HistoryFilter filter = GetParam().filter;
  filter.attempts = true;
  auto records = store->Query(filter, &error);
  ASSERT_TRUE(records) << error;
  std::vector<std::string> attempts;
  for (const auto& record : *records) {
    attempts.push_back(record.serial + "/" + record.image_sha256 + "/" +
                       std::to_string(record.attempt));
  }
  EXPECT_EQ(attempts, GetParam().attempts);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AttemptNumbers,
    ::testing::Values(
        AttemptCase{
            "all", {}, {"A/aaaa/1", "/aaaa/1", "A/aaaa/2", "A/bbbb/1", "/aaaa/1", "A/aaaa/3"}},
        AttemptCase{"filtered_rows_keep_their_place",
                    {.result = "pass"},
                    {"A/bbbb/1", "/aaaa/1", "A/aaaa/3"}},
        AttemptCase{"a_later_day", {.since = "2026-12-16T00:00:00.000Z"}, {"A/aaaa/3"}},
        AttemptCase{"latest", {.latest = true}, {"/aaaa/1", "/aaaa/1", "A/aaaa/3"}}),
    testing::ParamName());

struct BoundCase {
  std::string name;
  std::string text;
  bool end_of;
  std::string utc;  // empty: refused
};

class TimeBounds : public HistoryStore, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(TimeBounds, ReadIsoDatesAndTimesLocalUnlessAnOffsetIsGiven) {
  EXPECT_EQ(ParseTimeBound(GetParam().text, GetParam().end_of).value_or(""), GetParam().utc);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TimeBounds,
    ::testing::Values(
        BoundCase{"date", "2026-12-15", false, "2026-12-14T22:00:00.000Z"},
        BoundCase{"date_until", "2026-12-15", true, "2026-12-15T22:00:00.000Z"},
        BoundCase{"minutes", "2026-12-15T08:30", false, "2026-12-15T06:30:00.000Z"},
        BoundCase{"space", "2026-12-15 08:30:15", false, "2026-12-15T06:30:15.000Z"},
        BoundCase{"zulu_millis", "2026-12-15T08:30:15.5Z", false, "2026-12-15T08:30:15.500Z"},
        BoundCase{"negative_offset", "2026-12-15T08:30-05:30", false, "2026-12-15T14:00:00.000Z"},
        BoundCase{"compact_offset", "2026-12-15T08:30+0100", false, "2026-12-15T07:30:00.000Z"},
        BoundCase{"not_a_date", "yesterday", false, ""},
        BoundCase{"month_13", "2026-13-01", false, ""},
        BoundCase{"hour_24", "2026-12-15T24:00", false, ""},
        BoundCase{"february_31", "2026-02-31", false, ""},
        BoundCase{"february_29_of_a_common_year", "2026-02-29", false, ""},
        BoundCase{"february_29_of_a_leap_year", "2028-02-29T02:00", false,
                  "2028-02-29T00:00:00.000Z"},
        BoundCase{"month_00", "2026-00-10", false, ""},
        BoundCase{"day_00", "2026-01-00", false, ""},
        BoundCase{"year_0000", "0000-06-01", false, ""},
        BoundCase{"offset_99_hours", "2026-12-15T08:30+99:00", false, ""},
        BoundCase{"offset_60_minutes", "2026-12-15T08:30+01:60", false, ""},
        BoundCase{"three_digit_year", "0999-12-31", false, "0999-12-30T22:00:00.000Z"},
        BoundCase{"until_the_last_day", "9999-12-31", true, "9999-12-31T22:00:00.000Z"},
        BoundCase{"until_past_9999_bounds_nothing", "9999-12-31T23:00-05:00", true, ""},
        BoundCase{"until_the_day_before", "9999-12-30", true, "9999-12-30T22:00:00.000Z"},
        BoundCase{"since_year_1_bounds_nothing", "0001-01-01", false, ""},
        BoundCase{"since_year_1_in_utc", "0001-01-01T00:00Z", false, "0001-01-01T00:00:00.000Z"}),
    testing::ParamName());

TEST_F(HistoryStore, SummaryCountsPerLocalDayAndImageAndLeavesStoppedOutOfTheYield) {
  const std::vector<DownloadRecord> records = {
      Sample("A", "2026-12-14T21:00:00.000Z", "pass", "aaaa"),  // the 14th, local
      Sample("B", "2026-12-14T22:30:00.000Z", "pass", "aaaa"),  // the 15th, local
      Sample("C", "2026-12-15T01:00:00.000Z", "fail", "aaaa"),
      Sample("D", "2026-12-15T02:00:00.000Z", "pass", "aaaa"),
      Sample("E", "2026-12-15T03:00:00.000Z", "stopped", "aaaa"),
      Sample("F", "2026-12-15T04:00:00.000Z", "stopped", "bbbb"),
  };
  const auto rows = Summarize(records);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].day, "2026-12-14");
  EXPECT_EQ(rows[0].passed, 1);
  EXPECT_EQ(rows[0].yield(), 1.0);
  EXPECT_EQ(rows[1].day, "2026-12-15");
  EXPECT_EQ(rows[1].image_sha256, "aaaa");
  EXPECT_EQ(std::tie(rows[1].passed, rows[1].failed, rows[1].stopped), std::make_tuple(2, 1, 1));
  EXPECT_DOUBLE_EQ(*rows[1].yield(), 2.0 / 3.0);
  EXPECT_EQ(rows[2].image_sha256, "bbbb");
  EXPECT_EQ(rows[2].stopped, 1);
  EXPECT_FALSE(rows[2].yield());  // only stopped: no yield to tell
}

// The store counts what Summarize counts of the same records, and by the same local day.
// Retries, a stopped run before a board's first try, boards without a serial, a board on two
// images and at two stations, and a board that only ever stopped.
std::vector<DownloadRecord> TriedBoards() {
  return {
      Sample("A", "2026-12-15T07:00:00.000Z", "fail", "aaaa", "line-1"),
      Sample("A", "2026-12-15T07:05:00.000Z", "pass", "aaaa", "line-1"),
      Sample("B", "2026-12-15T07:10:00.000Z", "stopped", "aaaa", "line-2"),
      Sample("B", "2026-12-15T07:15:00.000Z", "pass", "aaaa", "line-2"),
      Sample("", "2026-12-15T07:20:00.000Z", "pass", "aaaa", "line-1"),
      Sample("", "2026-12-15T07:25:00.000Z", "fail", "aaaa", "line-2"),
      Sample("A", "2026-12-15T07:30:00.000Z", "pass", "bbbb", "line-1"),
      Sample("C", "2026-12-15T07:35:00.000Z", "stopped", "bbbb", "line-2"),
  };
}

struct FirstPassCase {
  std::string name;
  bool by_station;
  // Per row: the image or station, then passed, failed, stopped, boards, first passed.
  std::vector<std::tuple<std::string, int, int, int, int, int>> rows;
};

class FirstPass : public HistoryStore, public ::testing::WithParamInterface<FirstPassCase> {
 protected:
  std::vector<std::tuple<std::string, int, int, int, int, int>> Counts(
      const std::vector<SummaryRow>& rows) {
    std::vector<std::tuple<std::string, int, int, int, int, int>> counts;
    for (const auto& row : rows) {
      EXPECT_EQ(row.day, "2026-12-15");
      counts.emplace_back(GetParam().by_station ? row.station : row.image_sha256, row.passed,
                          row.failed, row.stopped, row.boards, row.first_passed);
    }
    return counts;
  }
};

TEST_P(FirstPass, CountsEachBoardsFirstTryOfTheDay) {
  std::vector<DownloadRecord> records = TriedBoards();
  auto store = Open();
  std::string error;
  ASSERT_EQ(store->InsertAll(records, false, &error), static_cast<int>(records.size())) << error;
  const auto counted = store->Summary({.by_station = GetParam().by_station}, &error);
  ASSERT_TRUE(counted) << error;
  EXPECT_EQ(Counts(*counted), GetParam().rows);
  // The client counts the same from records in any order.
  std::reverse(records.begin(), records.end());
  EXPECT_EQ(Summarize(records, GetParam().by_station), *counted);
}

// The records of each serial together but in any order among themselves, as an index of
// another order gives them: each board's first try is still its earliest.
TEST_P(FirstPass, CountsTheSameFromEachSerialsRecordsTogetherInAnyOrder) {
  std::vector<DownloadRecord> records = TriedBoards();
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.serial < b.serial; });
  for (const bool latest_first : {false, true}) {
    if (latest_first) std::reverse(records.begin(), records.end());
    SummaryBuilder builder(GetParam().by_station, true);
    for (const auto& record : records) builder.Add(record);
    EXPECT_EQ(Counts(builder.Rows()), GetParam().rows) << "latest first: " << latest_first;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FirstPass,
    ::testing::Values(
        FirstPassCase{"PerImage", false, {{"aaaa", 3, 2, 1, 4, 2}, {"bbbb", 1, 0, 1, 1, 1}}},
        FirstPassCase{"PerStation", true, {{"line-1", 3, 1, 0, 2, 1}, {"line-2", 1, 1, 2, 2, 1}}}),
    testing::ParamName());

TEST_F(HistoryStore, TheStoreSummarisesAsTheRecordsDo) {
  const std::vector<DownloadRecord> records = {
      Sample("A", "2026-12-14T21:00:00.000Z", "pass", "aaaa"),
      Sample("B", "2026-12-14T22:30:00.000Z", "pass", "aaaa"),
      Sample("C", "2026-12-15T01:00:00.000Z", "fail", "aaaa"),
      Sample("D", "2026-12-15T02:00:00.000Z", "pass", "aaaa"),
      Sample("E", "2026-12-15T03:00:00.000Z", "stopped", "aaaa"),
      Sample("F", "2026-12-15T04:00:00.000Z", "stopped", "bbbb"),
      Sample("G", "2026-12-16T21:59:59.999Z", "fail", "bbbb", "line-2"),
  };
  auto store = Open();
  std::string error;
  ASSERT_EQ(store->InsertAll(records, false, &error), static_cast<int>(records.size())) << error;
  for (const HistoryFilter& filter : {HistoryFilter{}, HistoryFilter{.station = "line-2"},
                                      HistoryFilter{.sha256_prefix = "bb"}}) {
    const auto summary = store->Summary(filter, &error);
    ASSERT_TRUE(summary) << error;
    EXPECT_EQ(*summary, Summarize(store->Query(filter, &error).value()));
  }
  EXPECT_EQ(store->Summary({}, &error)->size(), 4u);
}

struct IndexCase {
  std::string name;
  HistoryFilter filter;
  std::string index;  // the one the query plan searches
};

class FilterIndexes : public HistoryStore, public ::testing::WithParamInterface<IndexCase> {};

// Before, a digest prefix was substr(...) = ?, which no index answers, and the station and
// the result had none.
TEST_P(FilterIndexes, EachFilterSearchesAnIndex) {
  Open();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  const WhereClause where = BuildWhere(
      GetParam().filter, [](int) { return std::string("?"); }, "");
  sqlite3_stmt* plan = nullptr;
  const std::string sql = "EXPLAIN QUERY PLAN SELECT * FROM downloads" + where.sql;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &plan, nullptr), SQLITE_OK);
  for (std::size_t i = 0; i < where.values.size(); ++i) {
    sqlite3_bind_text(plan, static_cast<int>(i + 1), where.values[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  std::string detail;
  while (sqlite3_step(plan) == SQLITE_ROW) {
    detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
    detail += "\n";
  }
  sqlite3_finalize(plan);
  sqlite3_close(db);
  EXPECT_NE(detail.find("SEARCH downloads USING INDEX " + GetParam().index), std::string::npos)
      << detail;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterIndexes,
    ::testing::Values(IndexCase{"sha256_prefix", {.sha256_prefix = "5972"}, "downloads_image"},
                      IndexCase{"serial", {.serial = "B1"}, "downloads_serial"},
                      IndexCase{"station", {.station = "line-1"}, "downloads_station"},
                      IndexCase{"result", {.result = "fail"}, "downloads_result"},
                      IndexCase{
                          "since", {.since = "2026-12-15T00:00:00.000Z"}, "downloads_started"}),
    testing::ParamName());

struct Utf8Case {
  std::string name;
  std::string text;
  std::string kept;
};

// A filter's text is looked for in the form a record's text is kept in (utf8_text.h), so that
// a value of the same bytes finds it.
class FilterText : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(FilterText, IsLookedForAsARecordKeepsIt) {
  const std::string& text = GetParam().text;
  const WhereClause where = BuildWhere(
      {.serial = text, .result = text, .station = text}, [](int) { return std::string("?"); }, "");
  EXPECT_EQ(where.values, std::vector<std::string>(3, GetParam().kept));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FilterText,
    ::testing::Values(Utf8Case{"ascii", "fw-1.bin", "fw-1.bin"},
                      Utf8Case{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7",
                               "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\xa7"},
                      Utf8Case{"latin1", "fw-caf\xe9.bin", "fw-caf\\xe9.bin"},
                      Utf8Case{"cut_short", "a\xe2\x82", "a\\xe2\\x82"},
                      Utf8Case{"overlong", "\xc0\xaf", "\\xc0\\xaf"},
                      Utf8Case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      Utf8Case{"past_10ffff", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
    testing::ParamName());

// The first schema, as a version that knew no server wrote it.
constexpr const char* kSchemaVersion1 =
    "CREATE TABLE downloads ("
    " record_id TEXT PRIMARY KEY NOT NULL, started_at TEXT NOT NULL, ended_at TEXT NOT NULL,"
    " station TEXT NOT NULL, front_end TEXT NOT NULL, tool_version TEXT NOT NULL,"
    " device_node TEXT NOT NULL, serial TEXT NOT NULL, port TEXT NOT NULL, vid_pid TEXT NOT NULL,"
    " image_path TEXT NOT NULL, image_size INTEGER NOT NULL, image_type TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL, chip_revision INTEGER, result TEXT NOT NULL,"
    " outcome_kind TEXT NOT NULL, block INTEGER NOT NULL, last_error TEXT NOT NULL,"
    " bytes_acknowledged INTEGER NOT NULL);"
    "INSERT INTO downloads VALUES ('0b6f0e2a-3c1d-4e5f-8a9b-0c1d2e3f4a5b',"
    " '2026-11-01T10:00:00.000Z', '2026-11-01T10:00:01.000Z', 'old-station', 'brindleiap-cli',"
    " '0.9.0', '/dev/hidraw0', 'OLD1', '1-1', '7A3E:5C21', '/fw.bin', 10, 'kvm', 'cafe', 1,"
    " 'pass', 'passed', 1, '', 10);"
    "PRAGMA user_version = 1;";

int UserVersion(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
  const int version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : -1;
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return version;
}

// Each older schema as the version that wrote it left the file: the first with one record,
// and the steps after it as they were then.
constexpr const char* kLaterSteps[] = {
    // 2: the spool for a server.
    "ALTER TABLE downloads ADD COLUMN sent_to_server INTEGER;"
    "CREATE INDEX downloads_waiting ON downloads(started_at) WHERE sent_to_server = 0;"
    "PRAGMA user_version = 2;",
    // 3: the filters' indexes.
    "CREATE INDEX downloads_station ON downloads(station, started_at);"
    "CREATE INDEX downloads_result ON downloads(result, started_at);"
    "CREATE INDEX downloads_image ON downloads(image_sha256, started_at, result);"
    "DROP INDEX IF EXISTS downloads_sha256;"
    "PRAGMA user_version = 3;",
    // 4: an image path that was not UTF-8.
    "ALTER TABLE downloads ADD COLUMN image_path_hex TEXT NOT NULL DEFAULT '';"
    "PRAGMA user_version = 4;",
    // 5: the index that counted attempts.
    "CREATE INDEX downloads_attempt ON downloads(serial, image_sha256, started_at, record_id);"
    "PRAGMA user_version = 5;",
    // 6: what was written, who wrote it and for which work order.
    "ALTER TABLE downloads ADD COLUMN written_sha256 TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE downloads ADD COLUMN operator_name TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE downloads ADD COLUMN work_order TEXT NOT NULL DEFAULT '';"
    "PRAGMA user_version = 6;",
};

class OlderSchema : public HistoryStore, public ::testing::WithParamInterface<int> {
 protected:
  // The file at schema GetParam().
  void MakeFile() {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kSchemaVersion1, nullptr, nullptr, nullptr), SQLITE_OK);
    for (int version = 2; version <= GetParam(); ++version) {
      ASSERT_EQ(sqlite3_exec(db, kLaterSteps[version - 2], nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    ASSERT_EQ(UserVersion(path_), GetParam());
  }

  bool HasIndex(const std::string& name) {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", -1,
                       &statement, nullptr);
    sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return found;
  }
};

TEST_P(OlderSchema, IsMigratedOnOpenAndKeepsItsRecords) {
  MakeFile();
  std::string error;
  int schema = 0;
  const auto summarised = SqliteStore::OpenForReading(path_, &error, &schema)->Summary({}, &error);
  ASSERT_TRUE(summarised) << error;
  ASSERT_EQ(summarised->size(), 1u);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(UserVersion(path_), kSqliteSchemaVersion);
  EXPECT_TRUE(HasIndex("downloads_station"));
  EXPECT_TRUE(HasIndex("downloads_board"));
  EXPECT_FALSE(HasIndex("downloads_attempt"));
  EXPECT_FALSE(HasIndex("downloads_sha256"));
  EXPECT_EQ(store->Summary({}, &error), summarised) << error;
  auto records = store->Query({.serial = "OLD1"}, &error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].station, "old-station");
  EXPECT_EQ((*records)[0].chip_revision, 1);
  EXPECT_EQ((*records)[0].image_path_hex, "");
  EXPECT_EQ((*records)[0].written_sha256, "");
  EXPECT_EQ((*records)[0].operator_name, "");
  // Records from before the server column stay local; new ones can wait for a server.
  EXPECT_EQ(store->WaitingCount(), 0);
  DownloadRecord added = Sample("NEW1", "2026-12-15T07:00:00.000Z", "pass");
  added.image_path = "/fw-caf\\xe9.bin";
  added.image_path_hex = "2f66772d636166e92e62696e";
  added.written_sha256 = "beef";
  added.operator_name = "A. Jensen";
  added.work_order = "WO-118";
  ASSERT_TRUE(store->Insert(added, true, &error)) << error;
  EXPECT_EQ(store->WaitingCount(), 1);
  EXPECT_EQ(store->Query({.serial = "NEW1"}, &error)->at(0), added);
}

// A read changes nothing: the older file is read as it is, what it lacks read as empty.
TEST_P(OlderSchema, IsReadWithoutMigrating) {
  MakeFile();
  std::string error;
  int schema = 0;
  auto store = SqliteStore::OpenForReading(path_, &error, &schema);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(schema, GetParam());
  auto records = store->Query({.serial = "OLD1"}, &error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].image_path, "/fw.bin");
  EXPECT_EQ((*records)[0].image_path_hex, "");
  EXPECT_EQ((*records)[0].work_order, "");
  store.reset();
  EXPECT_EQ(UserVersion(path_), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Versions, OlderSchema, ::testing::Values(1, 2, 3, 4, 5, 6),
                         [](const auto& version) {
                           return "Schema" + std::to_string(version.param);
                         });

// A schema-6 file big enough that its last step, an index over every record, outlasts a
// close. Before, a download's one record waited for that upgrade, and was set aside at the
// close although the upgrade then finished.
struct BigUpgradeCase {
  std::string name;
  bool run_lasts;  // a station: the recorder is idle long enough for the upgrade
};

class BigFileUpgrade : public HistoryStore, public ::testing::WithParamInterface<BigUpgradeCase> {
 protected:
  void MakeFile(int records) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, kSchemaVersion1, nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* step : kLaterSteps) {
      ASSERT_EQ(sqlite3_exec(db, step, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(records) +
        ") INSERT INTO downloads (record_id, started_at, ended_at, station, front_end,"
        " tool_version, device_node, serial, port, vid_pid, image_path, image_size, image_type,"
        " image_sha256, result, outcome_kind, block, last_error, bytes_acknowledged)"
        " SELECT 'r' || i, '2026-11-01T10:00:00.000Z', '2026-11-01T10:00:01.000Z', 's', 'f',"
        " '0.9', '/dev/hidraw0', 'S' || (i % 5000), '1-1', '7A3E:5C21', '/fw.bin', 10, 'kvm',"
        " hex(randomblob(8)), 'pass', 'passed', 1, '', 10 FROM n";
    ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
};

TEST_P(BigFileUpgrade, TheRecordGoesInWithoutWaitingForIt) {
  MakeFile(300000);
  ASSERT_EQ(UserVersion(path_), 6);
  Warnings warnings;
  const DownloadRecord record = Sample("NEW1", "2026-12-15T07:00:00.000Z", "pass");
  {
    HistoryRecorder recorder({.target = {.enabled = true, .local_path = path_, .server_url = {}},
                              .warn = warnings.sink(),
                              .close_budget = 100ms});
    recorder.Keep(record);
    if (GetParam().run_lasts) {
      EXPECT_TRUE(recorder.Flush(120s));
    }
    EXPECT_EQ(recorder.Finish(), 0);
  }
  std::string error;
  int schema = 0;
  auto store = SqliteStore::OpenForReading(path_, &error, &schema);
  ASSERT_TRUE(store) << error;
  EXPECT_EQ(store->Query({.serial = "NEW1"}, &error), std::vector<DownloadRecord>{record});
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    EXPECT_EQ(entry.path().string().find(".pending-"), std::string::npos) << entry.path();
  }
  const bool left = warnings.all().find("upgrade to schema 7") != std::string::npos;
  if (GetParam().run_lasts) {
    EXPECT_EQ(schema, kSqliteSchemaVersion);
    EXPECT_EQ(warnings.all(), "");
  } else {
    // Cut short by the close, it is rolled back whole, and said; the file is as it was.
    EXPECT_EQ(left, schema == 6) << warnings.all();
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, BigFileUpgrade,
                         ::testing::Values(BigUpgradeCase{"ADownloadClosesWithoutWaiting", false},
                                           BigUpgradeCase{"AStationFinishesIt", true}),
                         testing::ParamName());

// A file not yet in WAL mode, its write lock held by another program for a moment, as when
// several programs create one history at once: the open waits rather than failing.
TEST_F(HistoryStore, OpeningAFileAnotherProgramIsWritingWaitsForIt) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  const char* hold = "CREATE TABLE other (x); BEGIN IMMEDIATE; INSERT INTO other VALUES (1)";
  ASSERT_EQ(sqlite3_exec(holder, hold, nullptr, nullptr, nullptr), SQLITE_OK);
  // Its commit waits in turn while the open holds a read lock.
  sqlite3_busy_timeout(holder, 5000);
  int committed = SQLITE_ERROR;
  std::thread release([holder, &committed] {
    std::this_thread::sleep_for(300ms);
    committed = sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto store = Open();
  release.join();
  sqlite3_close(holder);
  EXPECT_EQ(committed, SQLITE_OK);
  ASSERT_TRUE(store);
  EXPECT_EQ(UserVersion(path_), kSqliteSchemaVersion);
}

// A station downgraded below the version that made its history: the file is read by the
// columns this version knows, never written, and the records are set aside beside it for the
// newer version to take in.
TEST_F(HistoryStore, ASchemaFromANewerVersionIsReadAndItsRecordsSetAside) {
  const DownloadRecord old = Sample("OLD", "2026-12-14T07:00:00.000Z", "pass");
  {
    std::string error;
    ASSERT_TRUE(Open()->Insert(old, false, &error)) << error;
  }
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  sqlite3_exec(db, "ALTER TABLE downloads ADD COLUMN operator TEXT; PRAGMA user_version = 99",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string error;
  {
    auto store = Open();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->newer_schema());
    auto records = store->Query({}, &error);
    ASSERT_TRUE(records) << error;
    EXPECT_EQ(*records, std::vector<DownloadRecord>{old});
    EXPECT_FALSE(store->Insert(Sample("NEW", "2026-12-15T07:00:00.000Z", "pass"), false, &error));
    EXPECT_NE(error.find("newer version"), std::string::npos) << error;
  }
  Warnings warnings;
  const DownloadRecord records[] = {Sample("A", "2026-12-15T07:00:00.000Z", "pass"),
                                    Sample("B", "2026-12-15T07:01:00.000Z", "pass")};
  {
    HistoryRecorder recorder(
        {.target = {.enabled = true, .local_path = path_, .server_url = {}, .named = true},
         .warn = warnings.sink()});
    for (const auto& record : records) {
      recorder.Keep(record);
      EXPECT_TRUE(recorder.Flush(10s));
    }
    EXPECT_EQ(recorder.Finish(), 0) << "set aside, not lost";
  }
  const std::string said = warnings.all();
  EXPECT_NE(said.find("newer version of brindleiap (schema 99"), std::string::npos) << said;
  EXPECT_EQ(said.find("newer version"), said.rfind("newer version")) << said;
  EXPECT_EQ(UserVersion(path_), 99);
  std::vector<std::string> set_aside;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    if (entry.path().string().find(".pending-") == std::string::npos) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      set_aside.push_back(nlohmann::json::parse(line).at("serial").get<std::string>());
    }
  }
  std::sort(set_aside.begin(), set_aside.end());
  EXPECT_EQ(set_aside, (std::vector<std::string>{"A", "B"}));
}

TEST_F(HistoryStore, AFileThatIsNoDatabaseIsLeftWhereItIs) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  std::ofstream(path_) << std::string(8192, 'x');
  std::string error;
  std::string warning;
  EXPECT_FALSE(SqliteStore::Open(path_, nullptr, &error, &warning));
  EXPECT_NE(error.find("not a SQLite database"), std::string::npos) << error;
  EXPECT_EQ(std::filesystem::file_size(path_), 8192u);
}

TEST_F(HistoryStore, ADamagedFileIsMovedAsideAndANewOneStarted) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  std::ofstream(path_) << std::string("SQLite format 3\0", 16) << std::string(8176, 'x');
  std::string warning;
  auto store = Open(&warning);
  ASSERT_TRUE(store);
  std::string aside;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    if (entry.path().filename().string().starts_with("history.sqlite3.corrupt-"))
      aside = entry.path().string();
  }
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(std::filesystem::file_size(aside), 8192u);  // kept as it was
  EXPECT_NE(warning.find(path_), std::string::npos) << warning;
  // Named as the history's path is spelled, whatever separator a listing would use.
  EXPECT_NE(warning.find(path_ + aside.substr(aside.rfind(".corrupt-"))), std::string::npos)
      << warning;
  std::string error;
  EXPECT_TRUE(store->Insert(Sample("A", "2026-12-15T07:00:00.000Z", "pass"), false, &error))
      << error;
}

TEST_F(HistoryStore, APathThatCannotBeAFileIsAnError) {
  dir_.Write("not-a-folder", "x");
  std::string error;
  std::string warning;
  EXPECT_FALSE(SqliteStore::Open((dir_ / "not-a-folder/history.sqlite3").string(), nullptr, &error,
                                 &warning));
  EXPECT_NE(error.find("not-a-folder"), std::string::npos) << error;
}

TEST_F(HistoryStore, SpooledRecordsWaitUntilMarked) {
  auto store = Open();
  std::string error;
  const auto first = Sample("A", "2026-12-15T07:00:00.000Z", "pass");
  const auto second = Sample("B", "2026-12-15T07:01:00.000Z", "pass");
  ASSERT_TRUE(store->Insert(first, true, &error));
  ASSERT_TRUE(store->Insert(second, true, &error));
  ASSERT_TRUE(store->Insert(Sample("C", "2026-12-15T07:02:00.000Z", "pass"), false, &error));
  auto waiting = store->Waiting(10, &error);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, (std::vector<DownloadRecord>{first, second}));
  ASSERT_TRUE(store->MarkAcknowledged({first.record_id}, &error)) << error;
  EXPECT_EQ(store->WaitingCount(), 1);
  EXPECT_EQ(store->Query({}, &error)->size(), 3u);  // marked, not removed
}

// Pruning a station's copy: only what the server acknowledged, and only before the bound.
TEST_F(HistoryStore, PruningRemovesOnlyOldRecordsTheServerAcknowledged) {
  auto store = Open();
  std::string error;
  const auto old_sent = Sample("OldSent", "2026-11-01T07:00:00.000Z", "pass");
  const auto old_waiting = Sample("OldWaiting", "2026-11-01T07:01:00.000Z", "pass");
  const auto old_refused = Sample("OldRefused", "2026-11-01T07:02:00.000Z", "fail");
  const auto old_local = Sample("OldLocal", "2026-11-01T07:03:00.000Z", "pass");
  const auto new_sent = Sample("NewSent", "2026-12-15T07:00:00.000Z", "pass");
  for (const auto* record : {&old_sent, &old_waiting, &old_refused, &new_sent}) {
    ASSERT_TRUE(store->Insert(*record, true, &error)) << error;
  }
  ASSERT_TRUE(store->Insert(old_local, false, &error)) << error;
  ASSERT_TRUE(store->MarkAcknowledged({old_sent.record_id, new_sent.record_id}, &error));
  ASSERT_TRUE(store->MarkRefused({old_refused.record_id}, &error));

  const auto removed = store->PruneAcknowledged("2026-12-01T00:00:00.000Z", &error);
  ASSERT_TRUE(removed) << error;
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(*store->Query({}, &error),
            (std::vector<DownloadRecord>{old_waiting, old_refused, old_local, new_sent}));
  EXPECT_EQ(store->WaitingCount(), 1);
}

// Pruning what the server asked holds: it is given the old acknowledged records' ids, each
// once, a batch at a time, and only those it keeps go; a batch it cannot answer stops there.
TEST_F(HistoryStore, PruningHeldRemovesOnlyWhatTheServerKeeps) {
  auto store = Open();
  std::string error;
  std::vector<DownloadRecord> sent;
  for (int i = 0; i < 2100; ++i) {
    sent.push_back(Sample("S" + std::to_string(i), "2026-11-01T07:00:00.000Z", "pass"));
  }
  const auto waiting = Sample("Waiting", "2026-11-01T07:01:00.000Z", "pass");
  const auto recent = Sample("Recent", "2026-12-15T07:00:00.000Z", "pass");
  std::vector<DownloadRecord> all = sent;
  all.push_back(recent);
  ASSERT_EQ(store->InsertAll(all, true, &error), static_cast<int>(all.size())) << error;
  ASSERT_TRUE(store->Insert(waiting, true, &error)) << error;
  std::vector<std::string> acknowledged;
  for (const auto& record : all) acknowledged.push_back(record.record_id);
  ASSERT_TRUE(store->MarkAcknowledged(acknowledged, &error)) << error;

  // The server holds every other one of the old records.
  std::set<std::string> held;
  for (std::size_t i = 0; i < sent.size(); i += 2) held.insert(sent[i].record_id);
  std::vector<std::size_t> batches;
  std::set<std::string> asked;
  const auto server = [&](std::vector<std::string>& ids, std::string*) {
    batches.push_back(ids.size());
    for (const auto& id : ids) EXPECT_TRUE(asked.insert(id).second) << id << " asked twice";
    std::erase_if(ids, [&](const std::string& id) { return !held.contains(id); });
    return true;
  };
  const auto removed = store->PruneHeld("2026-12-01T00:00:00.000Z", server, &error);
  ASSERT_TRUE(removed) << error;
  EXPECT_EQ(*removed, 1050);
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 100}));
  EXPECT_EQ(asked.size(), sent.size());
  EXPECT_FALSE(asked.contains(waiting.record_id));
  EXPECT_FALSE(asked.contains(recent.record_id));
  std::set<std::string> left;
  ASSERT_TRUE(store->Each(
      {},
      [&](const DownloadRecord& record) {
        left.insert(record.record_id);
        return true;
      },
      &error));
  EXPECT_EQ(left.size(), 1052u);
  for (const auto& id : held) EXPECT_FALSE(left.contains(id)) << id;

  // A server that holds the whole first batch and cannot answer the second: the first's records
  // are gone, no others.
  int calls = 0;
  const auto failing = [&](std::vector<std::string>&, std::string* failure) {
    if (++calls == 1) return true;
    *failure = "the server went away";
    return false;
  };
  const auto cut_short = store->PruneHeld("2026-12-01T00:00:00.000Z", failing, &error);
  EXPECT_FALSE(cut_short);
  EXPECT_EQ(error, "the server went away");
  EXPECT_EQ(store->Query({}, &error)->size(), 52u);
}

TEST_F(HistoryStore, TheRecorderWritesOnItsOwnThread) {
  Warnings warnings;
  {
    HistoryRecorder recorder({.target = {.enabled = true, .local_path = path_, .server_url = {}},
                              .warn = warnings.sink()});
    line::DeviceOutcome outcome;
    outcome.device = {.node = "virtual1",
                      .serial = "SIM0001",
                      .port = "sim-1",
                      .syspath = {},
                      .vendor_id = 0x7A3E,
                      .product_id = 0x5C21};
    outcome.download.kind = OutcomeKind::Passed;
    outcome.download.chip_revision = 2;
    outcome.started = std::chrono::system_clock::now();
    outcome.ended = outcome.started + 1500ms;
    recorder.Keep(MakeDownloadRecord(outcome,
                                     {.path = "/fw.bin", .size = 3, .sha256 = "abc", .type = "kvm"},
                                     {.station = "s", .front_end = "f"}));
    ASSERT_TRUE(recorder.Flush(10s));
  }
  EXPECT_EQ(warnings.all(), "");
  std::string error;
  auto records = Open()->Query({}, &error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 1u);
  const DownloadRecord& record = (*records)[0];
  EXPECT_EQ(record.station, "s");
  EXPECT_EQ(record.front_end, "f");
  EXPECT_EQ(record.serial, "SIM0001");
  EXPECT_EQ(record.vid_pid, "7A3E:5C21");
  EXPECT_EQ(record.chip_revision, 2);
  EXPECT_EQ(record.result, "pass");
  EXPECT_EQ(record.outcome_kind, "passed");
  EXPECT_EQ(record.record_id.size(), 36u);
  EXPECT_EQ(record.record_id[14], '4');
  EXPECT_LT(record.started_at, record.ended_at);
}

// Every record of the file at `path`, read without changing it; none when there is no file.
std::vector<DownloadRecord> RecordsIn(const std::string& path) {
  if (!std::filesystem::exists(path)) return {};
  std::string error;
  int schema = 0;
  auto store = SqliteStore::OpenForReading(path, &error, &schema);
  EXPECT_TRUE(store) << error;
  if (!store) return {};
  auto records = store->Query({}, &error);
  EXPECT_TRUE(records) << error;
  return records ? *records : std::vector<DownloadRecord>{};
}

// The history file taken away while a station runs. Before, the old file's write-ahead log
// stayed under the path's name, and the next file's open took it for its own: records of the
// run were in neither file, and a file put in place lost its own records.
struct TakenAwayCase {
  std::string name;
  // Takes the file at `path` away; answers where its old file can still be found, if
  // anywhere.
  std::function<std::string(const std::string& path)> take_away;
  bool at_the_close;                // taken away after the last record, before the recorder closes
  bool old_file_keeps_its_records;  // else the new file under the path holds them too
  bool backup_put_in_place;         // a file with a record of its own replaced it
};

class HistoryTakenAway : public HistoryStore,
                         public ::testing::WithParamInterface<TakenAwayCase> {};

TEST_P(HistoryTakenAway, EveryRecordIsInTheOldFileOrTheNewOne) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lets no one remove or rename a database file while it is open";
#endif
  const TakenAwayCase& taken = GetParam();
  Warnings warnings;
  const DownloadRecord first = Sample("A", "2026-12-15T07:00:00.000Z", "pass");
  const std::vector<DownloadRecord> later = {Sample("B", "2026-12-15T07:01:00.000Z", "pass"),
                                             Sample("C", "2026-12-15T07:02:00.000Z", "pass")};
  const DownloadRecord backed_up = Sample("OLD", "2026-12-01T07:00:00.000Z", "pass");
  const std::string backup = (dir_ / "backup.sqlite3").string();
  if (taken.backup_put_in_place) {
    std::string error;
    std::string warning;
    auto store = SqliteStore::Open(backup, nullptr, &error, &warning);
    ASSERT_TRUE(store && store->Insert(backed_up, false, &error)) << error;
  }
  std::string old_file;
  {
    HistoryRecorder recorder({.target = {.enabled = true, .local_path = path_, .server_url = {}},
                              .warn = warnings.sink()});
    recorder.Keep(first);
    ASSERT_TRUE(recorder.Flush(10s));
    if (!taken.at_the_close) old_file = taken.take_away(path_);
    if (taken.backup_put_in_place) std::filesystem::rename(backup, path_);
    for (const auto& record : later) {
      recorder.Keep(record);
      ASSERT_TRUE(recorder.Flush(10s));
    }
    if (taken.at_the_close) old_file = taken.take_away(path_);
  }
  std::vector<DownloadRecord> in_new;
  std::vector<DownloadRecord> in_old;
  if (taken.backup_put_in_place) in_new.push_back(backed_up);
  (taken.old_file_keeps_its_records ? in_old : in_new).push_back(first);
  if (taken.at_the_close) {
    for (const auto& record : later) {
      (taken.old_file_keeps_its_records ? in_old : in_new).push_back(record);
    }
  } else {
    in_new.insert(in_new.end(), later.begin(), later.end());
  }
  EXPECT_EQ(RecordsIn(path_), in_new);
  if (!old_file.empty()) {
    EXPECT_EQ(RecordsIn(old_file), in_old);
  }
  const std::string said = warnings.all();
  const std::string notice = path_ + " was moved or removed; records go to a new " + path_;
  EXPECT_NE(said.find(notice), std::string::npos) << said;
  EXPECT_EQ(said.find(notice), said.rfind(notice)) << said;
}

std::string Removed(const std::string& path) {
  std::filesystem::remove(path);
  return {};
}

std::string RemovedWithALinkKept(const std::string& path) {
  std::filesystem::create_hard_link(path, path + ".kept");
  std::filesystem::remove(path);
  return path + ".kept";
}

std::string RenamedAway(const std::string& path) {
  std::filesystem::rename(path, path + ".1");
  return path + ".1";
}

std::string LeftInPlace(const std::string&) {
  return {};
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HistoryTakenAway,
    ::testing::Values(
        TakenAwayCase{"Removed", Removed, false, false, false},
        TakenAwayCase{"RemovedWithALinkKept", RemovedWithALinkKept, false, true, false},
        TakenAwayCase{"RenamedAway", RenamedAway, false, true, false},
        TakenAwayCase{"ReplacedByABackup", LeftInPlace, false, false, true},
        TakenAwayCase{"RemovedAfterTheLastRecord", Removed, true, false, false},
        TakenAwayCase{"RenamedAwayAfterTheLastRecord", RenamedAway, true, true, false}),
    testing::ParamName());

// A history that can keep nowhere (its folder is a file: root cannot write there either):
// the records are tried again, then said lost; only a history asked for by name fails the
// run with them.
struct NowhereCase {
  std::string name;
  bool named;
  int lost;
};

class HistoryKeptNowhere : public HistoryStore,
                           public ::testing::WithParamInterface<NowhereCase> {};

TEST_P(HistoryKeptNowhere, SaysSoAndCountsThemWhenNamed) {
  dir_.Write("not-a-folder", "x");
  Warnings warnings;
  HistoryRecorder recorder(
      {.target = {.enabled = true,
                  .local_path = (dir_ / "not-a-folder/history.sqlite3").string(),
                  .server_url = {},
                  .named = GetParam().named},
       .warn = warnings.sink()});
  recorder.Keep(Sample("A", "2026-12-15T07:00:00.000Z", "pass"));
  EXPECT_FALSE(recorder.Flush(200ms)) << "a record the file did not take is not written";
  EXPECT_EQ(recorder.Finish(), GetParam().lost);
  EXPECT_NE(warnings.all().find("cannot open"), std::string::npos) << warnings.all();
  EXPECT_NE(warnings.all().find("1 record(s) not kept"), std::string::npos) << warnings.all();
}

INSTANTIATE_TEST_SUITE_P(Histories, HistoryKeptNowhere,
                         ::testing::Values(NowhereCase{"Named", true, 1},
                                           NowhereCase{"TheDefault", false, 0}),
                         testing::ParamName());

// Trouble that passes while a station runs: the records the file could not take wait in the
// recorder and are written once it passed, during the run, rather than dropped.
struct PassingTroubleCase {
  std::string name;
  // Starts the trouble for the file at the path; answers what ends it.
  std::function<std::function<void()>(const std::string& path)> begin;
  std::chrono::milliseconds lasting;
};

class PassingTrouble : public HistoryStore,
                       public ::testing::WithParamInterface<PassingTroubleCase> {};

TEST_P(PassingTrouble, RecordsAreWrittenOnceItPassed) {
  Warnings warnings;
  const DownloadRecord before = Sample("A", "2026-12-15T07:00:00.000Z", "pass");
  const DownloadRecord during = Sample("B", "2026-12-15T07:01:00.000Z", "pass");
  {
    HistoryRecorder recorder({.target = {.enabled = true, .local_path = path_, .server_url = {}},
                              .warn = warnings.sink()});
    recorder.Keep(before);
    ASSERT_TRUE(recorder.Flush(10s));
    const auto end = GetParam().begin(path_);
    recorder.Keep(during);
    std::this_thread::sleep_for(GetParam().lasting);
    end();
    EXPECT_TRUE(recorder.Flush(20s));
  }
  std::string error;
  auto records = Open()->Query({}, &error);
  ASSERT_TRUE(records) << error;
  EXPECT_EQ(*records, (std::vector<DownloadRecord>{before, during}));
  const std::string said = warnings.all();
  EXPECT_NE(said.find("1 record(s) could not be written now"), std::string::npos) << said;
  EXPECT_EQ(said.find("not kept"), std::string::npos) << said;
  EXPECT_EQ(said.find(".pending-"), std::string::npos) << said;
}

std::vector<PassingTroubleCase> PassingTroubles() {
  std::vector<PassingTroubleCase> troubles{
      // Held longer than a write waits for it.
      PassingTroubleCase{"ALockOfAnotherProgram",
                         [](const std::string& path) -> std::function<void()> {
                           sqlite3* holder = nullptr;
                           sqlite3_open(path.c_str(), &holder);
                           sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
                           return [holder] {
                             sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
                             sqlite3_close(holder);
                           };
                         },
                         5500ms}};
#ifndef _WIN32
  troubles.push_back(
      // No file of this process may grow, as on a full disk.
      PassingTroubleCase{"AFullDisk",
                         [](const std::string&) -> std::function<void()> {
                           signal(SIGXFSZ, SIG_IGN);
                           rlimit saved{};
                           getrlimit(RLIMIT_FSIZE, &saved);
                           const rlimit full{.rlim_cur = 0, .rlim_max = saved.rlim_max};
                           setrlimit(RLIMIT_FSIZE, &full);
                           return [saved] { setrlimit(RLIMIT_FSIZE, &saved); };
                         },
                         1500ms});
#endif
  return troubles;
}

INSTANTIATE_TEST_SUITE_P(Troubles, PassingTrouble, ::testing::ValuesIn(PassingTroubles()),
                         testing::ParamName());

// Damage that the open did not see, found by a write: the file is moved aside as at the
// open, and the records go into a new history.
TEST_F(HistoryStore, DamageFoundWhileWritingIsMovedAsideAndTheRecordsKept) {
  {
    auto store = Open();
    std::vector<DownloadRecord> many;
    for (int i = 0; i < 300; ++i)
      many.push_back(Sample("M" + std::to_string(i), "2026-12-14T07:00:00.000Z", "pass"));
    std::string error;
    ASSERT_EQ(store->InsertAll(many, false, &error), 300) << error;
  }
  // The schema on the first page stays; every page of records after it is garbage.
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0, std::ios::end);
    const auto size = static_cast<std::size_t>(file.tellp());
    ASSERT_GT(size, 8192u);
    file.seekp(4096);
    file << std::string(size - 4096, '\xff');
  }
  Warnings warnings;
  const DownloadRecord record = Sample("A", "2026-12-15T07:00:00.000Z", "pass");
  {
    HistoryRecorder recorder({.target = {.enabled = true, .local_path = path_, .server_url = {}},
                              .warn = warnings.sink()});
    recorder.Keep(record);
    EXPECT_TRUE(recorder.Flush(10s));
  }
  EXPECT_NE(warnings.all().find(path_ + " was damaged"), std::string::npos) << warnings.all();
  bool moved_aside = false;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    moved_aside = moved_aside || entry.path().string().find(".corrupt-") != std::string::npos;
  }
  EXPECT_TRUE(moved_aside);
  std::string error;
  auto records = Open()->Query({}, &error);
  ASSERT_TRUE(records) << error;
  EXPECT_EQ(*records, std::vector<DownloadRecord>{record});
}

TEST_F(HistoryStore, RecordsALockedFileCouldNotTakeAtTheCloseAreAddedAtTheNextStart) {
  Open();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const RecorderSettings settings{
      .target = {.enabled = true, .local_path = path_, .server_url = {}},
      .warn = {},
      .close_budget = 100ms};
  Warnings warnings;
  const DownloadRecord record = Sample("A", "2026-12-15T07:00:00.000Z", "pass");
  {
    RecorderSettings warned = settings;
    warned.warn = warnings.sink();
    HistoryRecorder recorder(warned);
    recorder.Keep(record);
  }
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_NE(warnings.all().find("wait in " + path_ + ".pending-"), std::string::npos)
      << warnings.all();
  std::string error;
  EXPECT_EQ(Open()->Query({}, &error)->size(), 0u);
  {
    HistoryRecorder next(settings);
    EXPECT_TRUE(next.Flush(10s));
  }
  auto records = Open()->Query({}, &error);
  ASSERT_TRUE(records) << error;
  EXPECT_EQ(*records, std::vector<DownloadRecord>{record});
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    EXPECT_EQ(entry.path().string().find(".pending-"), std::string::npos) << entry.path();
  }
}

#ifndef _WIN32
// (The Windows build has no PostgreSQL.)
// A PostgreSQL socket whose server takes connections and never answers, as a hung or
// overloaded one does; it counts the connections made to it.
class SilentServer {
 public:
  SilentServer(const std::filesystem::path& folder, int port) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / (".s.PGSQL." + std::to_string(port))).string();
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    listening_ = listener_ >= 0 &&
                 bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 64) == 0;
    if (listening_) taker_ = std::thread([this] { Take(); });
  }
  ~SilentServer() {
    stop_ = true;
    if (taker_.joinable()) taker_.join();
    for (const int fd : taken_) close(fd);
    if (listener_ >= 0) close(listener_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool listening() const { return listening_; }
  int connections() const { return connections_; }

 private:
  void Take() {
    while (!stop_) {
      pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
      if (poll(&waiting, 1, 20) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      taken_.push_back(fd);  // held open, unanswered
      ++connections_;
    }
  }

  int listener_ = -1;
  bool listening_ = false;
  std::vector<int> taken_;  // the taker's until it is joined
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread taker_;
};

// A line makes records faster than a slow server lets a connection be made: each record
// still reaches the file at once, and the one connection being made is kept, not dropped and
// made again for every record (which floods a struggling server with connections).
TEST_F(HistoryStore, RecordsGoToTheFileWhileOneConnectionToASlowServerIsMade) {
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  SilentServer server(dir_.path(), port);
  ASSERT_TRUE(server.listening());
  const std::string url = "postgresql:///factory?host=" + dir_.path().string() +
                          "&port=" + std::to_string(port) + "&connect_timeout=60";
  constexpr int kRecords = 20;
  Warnings warnings;
  {
    HistoryRecorder recorder({.target = {.enabled = true, .local_path = path_, .server_url = url},
                              .warn = warnings.sink(),
                              .close_budget = 100ms});
    for (int i = 0; i < kRecords; ++i) {
      recorder.Keep(Sample("S" + std::to_string(i), "2026-12-15T07:00:00.000Z", "pass"));
      std::this_thread::sleep_for(10ms);
    }
    std::size_t kept = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         kept < kRecords && std::chrono::steady_clock::now() < deadline;) {
      std::string error;
      std::string warning;
      auto reader = SqliteStore::Open(path_, nullptr, &error, &warning);
      if (auto records = reader ? reader->Query({}, &error) : std::nullopt) kept = records->size();
      if (kept < kRecords) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(kept, kRecords) << "records the file held while the connection was being made";
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(Open()->WaitingCount(), kRecords);
  // The wait is said, in one line.
  const std::string said = warnings.all();
  EXPECT_NE(said.find("20 record(s) wait in " + path_ + " for PostgreSQL"), std::string::npos)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

#endif

struct ResolveCase {
  std::string name;
  HistoryChoice choice;
  const char* environment;
  bool enabled;
  std::string local;  // "default" for the default path
  std::string server;
  std::string error;  // part of the refusal; empty: accepted
  bool named = true;  // when enabled: asked for by an option or the environment
};

class ResolveHistoryRows : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveHistoryRows, PickWhereRecordsGo) {
  const ResolveCase& row = GetParam();
  std::string error;
  const auto target = ResolveHistory(row.choice, row.environment, &error);
  if (!row.error.empty()) {
    ASSERT_FALSE(target);
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    return;
  }
  ASSERT_TRUE(target) << error;
  EXPECT_EQ(target->enabled, row.enabled);
  EXPECT_EQ(target->local_path, row.local == "default" ? DefaultHistoryPath() : row.local);
  EXPECT_EQ(target->server_url, row.server);
  EXPECT_EQ(target->named, row.enabled && row.named);
}

const char* const kUrl = "postgresql://station@db.example/factory?connect_timeout=2";

// What a row naming a server expects where the build has PostgreSQL; the Windows build
// refuses every server, the same way.
#ifdef _WIN32
constexpr bool kHasServers = false;
#else
constexpr bool kHasServers = true;
#endif
const char* ServerError(const char* error) {
  return kHasServers ? error : "not available in the Windows build";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ResolveHistoryRows,
    ::testing::Values(
        ResolveCase{"default", {}, nullptr, true, "default", "", "", false},
        ResolveCase{"no_history", {.no_history = true}, "/x.db", false, "", "", ""},
        ResolveCase{"environment_off", {}, "off", false, "", "", ""},
        ResolveCase{"environment_file", {}, "/x.db", true, "/x.db", "", ""},
        ResolveCase{"option_over_environment",
                    {.option_given = true, .option_value = "/y.db"},
                    "/x.db",
                    true,
                    "/y.db",
                    "",
                    ""},
        ResolveCase{"simulated_default_off", {.simulated = true}, nullptr, false, "", "", ""},
        ResolveCase{
            "simulated_environment_is_not_enough", {.simulated = true}, "/x.db", false, "", "", ""},
        ResolveCase{"simulated_with_option",
                    {.option_given = true, .option_value = "/y.db", .simulated = true},
                    nullptr,
                    true,
                    "/y.db",
                    "",
                    ""},
        ResolveCase{"server_spools_in_the_default_file",
                    {.option_given = true, .option_value = kUrl},
                    nullptr,
                    true,
                    "default",
                    kUrl,
                    ServerError("")},
        ResolveCase{"empty_option",
                    {.option_given = true, .option_value = ""},
                    nullptr,
                    false,
                    "",
                    "",
                    "is empty"},
        ResolveCase{"password_in_url",
                    {.option_given = true,
                     .option_value = "postgresql://station:s3cret@db.example/factory"},
                    nullptr,
                    false,
                    "",
                    "",
                    ServerError("holds a password")},
        ResolveCase{"password_parameter",
                    {},
                    "postgres://db.example/factory?password=s3cret",
                    false,
                    "",
                    "",
                    ServerError("holds a password")},
        ResolveCase{"keyword_pairs",
                    {.option_given = true, .option_value = "host=/run/db dbname=c2"},
                    nullptr,
                    true,
                    "default",
                    "host=/run/db dbname=c2",
                    ServerError("")},
        ResolveCase{"keyword_pairs_with_password",
                    {},
                    "host=/run/db dbname=c2 password=s3cret",
                    false,
                    "",
                    "",
                    ServerError("holds a password")},
        ResolveCase{"upper_case_scheme",
                    {.option_given = true, .option_value = "POSTGRESQL://station@db/factory"},
                    nullptr,
                    true,
                    "default",
                    "postgresql://station@db/factory",
                    ServerError("")},
        ResolveCase{"mixed_case_scheme_with_password",
                    {.option_given = true, .option_value = "Postgres://station:s3cret@db/f"},
                    nullptr,
                    false,
                    "",
                    "",
                    ServerError("holds a password")},
        ResolveCase{"path_with_an_equals_sign",
                    {.option_given = true, .option_value = "/data/lot=7/h.sqlite3"},
                    nullptr,
                    true,
                    "/data/lot=7/h.sqlite3",
                    "",
                    ""},
        ResolveCase{"keyword_pairs_quoted_and_spaced",
                    {.option_given = true, .option_value = "host='/run/my db' dbname = c2"},
                    nullptr,
                    true,
                    "default",
                    "host='/run/my db' dbname = c2",
                    ServerError("")},
        ResolveCase{"path_with_a_blank_before_an_equals_sign",
                    {.option_given = true, .option_value = "lot 7=a.sqlite3"},
                    nullptr,
                    true,
                    "lot 7=a.sqlite3",
                    "",
                    ""},
        ResolveCase{"relative_path_with_an_equals_sign",
                    {},
                    "./lot=7.sqlite3",
                    true,
                    "./lot=7.sqlite3",
                    "",
                    ""},
        ResolveCase{"unreadable_url",
                    {.option_given = true, .option_value = "postgresql://s3cret@db/x?bogus=1"},
                    nullptr,
                    false,
                    "",
                    "",
                    ServerError("libpq")}),
    testing::ParamName());

}  // namespace
}  // namespace brindle::records
