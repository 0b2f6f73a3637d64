#include "records/history_query.h"

namespace brindle::records {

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
  if (!filter.serial.empty()) add("serial = ", filter.serial, "");
  if (!filter.sha256_prefix.empty()) {
    // Both stores know substr(); a prefix of N characters compared whole.
    add(std::string("substr(image_sha256, 1, ") + std::to_string(filter.sha256_prefix.size()) +
            ") = ",
        filter.sha256_prefix, "");
  }
  if (!filter.since.empty()) add("started_at >= ", filter.since, time_cast);
  if (!filter.until.empty()) add("started_at < ", filter.until, time_cast);
  if (!filter.result.empty()) add("result = ", filter.result, "");
  if (!filter.station.empty()) add("station = ", filter.station, "");
  return where;
}

}  // namespace brindle::records
