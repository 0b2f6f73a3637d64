#include "records/history_query.h"
#include "records/utf8_text.h"

namespace brindle::records {

namespace {

// A value looked for as the stores keep it: a record of the same bytes was kept in this form.
std::string FilterText(const std::string& text) {
  bool changed = false;
  return ValidUtf8(text, &changed);
}

}  // namespace

WhereClause BuildWhere(const HistoryFilter& filter,
                       const std::function<std::string(int)>& placeholder,
                       const std::string& time_cast) {
  WhereClause where;
  const auto add = [&](const std::string& condition_left, const std::string& value,
                       const std::string& cast) {
    where.sql += where.values.empty() ? " WHERE " : " AND ";
    where.values.push_back(value);
    where.sql += condition_left;
    where.sql += placeholder(static_cast<int>(where.values.size()));
    where.sql += cast;
  };
  if (!filter.serial.empty()) add("serial = ", FilterText(filter.serial), "");
  if (!filter.sha256_prefix.empty()) {
    // A range, so that the index answers it: every lower-case hex text that starts with the
    // prefix sorts from the prefix itself to before the prefix followed by 'g'.
    add("image_sha256 >= ", filter.sha256_prefix, "");
    add("image_sha256 < ", filter.sha256_prefix + "g", "");
  }
  if (!filter.since.empty()) add("started_at >= ", filter.since, time_cast);
  if (!filter.until.empty()) add("started_at < ", filter.until, time_cast);
  if (!filter.result.empty()) add("result = ", FilterText(filter.result), "");
  if (!filter.station.empty()) add("station = ", FilterText(filter.station), "");
  if (!filter.kind.empty()) add("outcome_kind = ", FilterText(filter.kind), "");
  return where;
}

WhereClause BuildListing(const HistoryFilter& filter, const std::string& columns,
                         const std::function<std::string(int)>& placeholder,
                         const std::string& time_cast) {
  WhereClause listing = BuildWhere(filter, placeholder, time_cast);
  // Each step is a table of whole stored rows named `listed`; only the last names the
  // columns, so that the stores' column expressions never have to be sorted or picked by name.
  std::string rows = "downloads AS listed" + listing.sql;
  if (filter.latest || filter.rework) {
    // One partition per serial, and one per record without a serial.
    rows =
        "(SELECT * FROM (SELECT *, row_number() OVER (PARTITION BY serial, CASE WHEN serial "
        "= '' THEN CAST(record_id AS TEXT) ELSE '' END ORDER BY started_at DESC, record_id "
        "DESC) AS place FROM " +
        rows + ") AS ranked WHERE place = 1" + (filter.rework ? " AND result = 'fail'" : "") +
        ") AS listed";
  }
  if (filter.limit > 0) {
    rows = "(SELECT * FROM " + rows + " ORDER BY started_at DESC, record_id DESC LIMIT " +
           std::to_string(filter.limit) + ") AS listed";
  }
  std::string attempt;
  if (filter.attempts) {
    // Over the whole store, not the rows the filters kept; an index answers each count.
    attempt =
        ", CASE WHEN listed.serial = '' THEN 1 ELSE (SELECT count(*) FROM downloads AS earlier"
        " WHERE earlier.serial = listed.serial AND earlier.image_sha256 = listed.image_sha256"
        " AND earlier.started_at <= listed.started_at AND (earlier.started_at < listed.started_at"
        " OR earlier.record_id <= listed.record_id)) END";
  }
  listing.sql = "SELECT " + columns + attempt + " FROM " + rows + " ORDER BY started_at, record_id";
  return listing;
}

WhereClause BuildSummary(const HistoryFilter& filter, const std::string& day_of,
                         const std::string& time_text,
                         const std::function<std::string(int)>& placeholder,
                         const std::string& time_cast, int first_value) {
  WhereClause summary = BuildWhere(
      filter, [&](int n) { return placeholder(first_value + n - 1); }, time_cast);
  const std::string key = filter.by_station ? "station" : "image_sha256";
  // The image path, the latest record's, is looked up once per row.
  const std::string image_path =
      filter.by_station ? "''"
                        : "(SELECT image_path FROM downloads AS latest WHERE latest.image_sha256 ="
                          " counted.grouped AND latest.started_at = counted.last"
                          " ORDER BY record_id DESC LIMIT 1)";
  // A board is its serial, or the record itself when it has none.
  const std::string board =
      "CASE WHEN serial = '' THEN 'r:' || CAST(record_id AS TEXT) ELSE 's:' || serial END";
  // One pass over the records, grouped per board: its first record that passed or failed is
  // the least of their fixed-width time and id, with a last character that says whether it
  // passed.
  const std::string first_try =
      "min(CASE WHEN result <> 'stopped' THEN " + time_text +
      " || CAST(record_id AS TEXT) || CASE WHEN result = 'pass' THEN '1' ELSE '0' END END)";
  summary.sql =
      "SELECT day, grouped, " + image_path +
      ", passed, failed, stopped, boards, first_passed FROM ("
      "SELECT day, grouped, max(last) AS last, sum(passed) AS passed, sum(failed) AS failed,"
      " sum(stopped) AS stopped, count(first_try) AS boards,"
      " count(*) FILTER (WHERE first_try LIKE '%1') AS first_passed FROM ("
      "SELECT " +
      day_of + " AS day, " + key +
      " AS grouped, max(started_at) AS last,"
      " count(*) FILTER (WHERE result = 'pass') AS passed,"
      " count(*) FILTER (WHERE result <> 'pass' AND result <> 'stopped') AS failed,"
      " count(*) FILTER (WHERE result = 'stopped') AS stopped, " +
      first_try + " AS first_try FROM downloads" + summary.sql + " GROUP BY 1, 2, " + board +
      ") AS per_board GROUP BY day, grouped) AS counted ORDER BY day, grouped";
  return summary;
}

WhereClause BuildSummaryScan(const HistoryFilter& filter, const std::string& day_of,
                             const std::function<std::string(int)>& placeholder,
                             const std::string& time_cast) {
  WhereClause scan = BuildWhere(filter, placeholder, time_cast);
  const std::string key = filter.by_station ? "station" : "image_sha256";
  scan.sql = "SELECT " + day_of + ", " + key +
             ", serial, started_at, record_id, result FROM downloads" + scan.sql +
             " ORDER BY serial";
  return scan;
}

}  // namespace brindle::records
