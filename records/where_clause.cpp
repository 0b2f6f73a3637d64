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
  return where;
}

}  // namespace brindle::records
