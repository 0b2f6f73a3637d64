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

WhereClause BuildSummaryScan(const HistoryFilter& filter, const std::string& day_of,
                             const std::function<std::string(int)>& placeholder,
                             const std::string& time_cast) {
  WhereClause scan = BuildWhere(filter, placeholder, time_cast);
  const std::string key = filter.by_station ? "station" : "image_sha256";
  scan.sql = "SELECT " + (day_of.empty() ? "" : day_of + ", ") + key +
             ", serial, started_at, record_id, result FROM downloads" + scan.sql +
             " ORDER BY serial";
  return scan;
}

}  // namespace brindle::records
