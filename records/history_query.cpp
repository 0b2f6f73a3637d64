#include "records/history_query.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <tuple>

#include "line/line_events.h"
#include "platform/utc_text.h"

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

namespace {

std::time_t LocalToEpoch(std::tm local) {
  local.tm_isdst = -1;
  return std::mktime(&local);
}

std::time_t UtcToEpoch(std::tm utc) {
  return platform::SecondsOfUtcFields(utc);
}

}  // namespace

std::optional<std::string> ParseTimeBound(const std::string& text, bool end_of) {
  static const std::regex kPattern(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3})\d*)?)?)?)"
      R"((Z|[+-]\d{2}(?::?\d{2})?)?)");
  std::smatch match;
  if (!std::regex_match(text, match, kPattern)) return std::nullopt;
  std::tm fields{};
  fields.tm_year = std::stoi(match[1]) - 1900;
  fields.tm_mon = std::stoi(match[2]) - 1;
  fields.tm_mday = std::stoi(match[3]);
  const bool has_time = match[4].matched;
  if (has_time) {
    fields.tm_hour = std::stoi(match[4]);
    fields.tm_min = std::stoi(match[5]);
    if (match[6].matched) fields.tm_sec = std::stoi(match[6]);
  }
  if (fields.tm_mon > 11 || fields.tm_mday < 1 || fields.tm_mday > 31 || fields.tm_hour > 23 ||
      fields.tm_min > 59 || fields.tm_sec > 60) {
    return std::nullopt;
  }
  int millis = 0;
  if (match[7].matched) {
    std::string digits = match[7];
    digits.resize(3, '0');
    millis = std::stoi(digits);
  }
  // A date alone covers its day; a time, the millisecond it names.
  if (end_of && !has_time) {
    fields.tm_mday += 1;
  } else if (end_of) {
    millis += 1;
  }
  std::time_t seconds = 0;
  if (match[8].matched) {
    const std::string zone = match[8];
    seconds = UtcToEpoch(fields);
    if (zone != "Z") {
      const int sign = zone[0] == '-' ? -1 : 1;
      const int hours = std::stoi(zone.substr(1, 2));
      const std::string rest = zone.size() > 3 ? zone.substr(zone.size() - 2) : "0";
      seconds -= static_cast<std::time_t>(sign) * (hours * 3600 + std::stoi(rest) * 60);
    }
  } else {
    seconds = LocalToEpoch(fields);
  }
  if (seconds == -1 && !match[8].matched) return std::nullopt;
  // By seconds and milliseconds: the system clock's nanoseconds end in 2262.
  seconds += millis / 1000;
  const std::tm utc = platform::UtcFields(seconds);
  char bound[48];
  const std::size_t length = std::strftime(bound, sizeof bound, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(bound + length, sizeof bound - length, ".%03dZ", millis % 1000);
  return std::string(bound);
}

std::string LocalDateOf(const std::string& utc_text) {
  std::tm utc{};
  if (std::sscanf(utc_text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &utc.tm_year, &utc.tm_mon,
                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec) != 6) {
    return utc_text.substr(0, 10);
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const std::time_t seconds = UtcToEpoch(utc);
  const std::tm local = platform::LocalFields(seconds);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

std::optional<double> SummaryRow::yield() const {
  // The station window's definition, so that both say the same of the same downloads.
  return line::YieldOf({.passed = passed, .failed = failed, .stopped = stopped});
}

std::vector<SummaryRow> Summarize(const std::vector<DownloadRecord>& records) {
  std::map<std::pair<std::string, std::string>, SummaryRow> rows;
  std::map<std::pair<std::string, std::string>, std::string> latest;
  for (const auto& record : records) {
    const auto key = std::make_pair(LocalDateOf(record.started_at), record.image_sha256);
    SummaryRow& row = rows[key];
    row.day = key.first;
    row.image_sha256 = key.second;
    if (record.started_at >= latest[key]) {
      latest[key] = record.started_at;
      row.image_path = record.image_path;
    }
    if (record.result == "pass") {
      ++row.passed;
    } else if (record.result == "stopped") {
      ++row.stopped;
    } else {
      ++row.failed;
    }
  }
  std::vector<SummaryRow> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

}  // namespace brindle::records
