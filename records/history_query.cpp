#include "records/history_query.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <regex>

#include "line/line_events.h"
#include "platform/utc_text.h"

namespace brindle::records {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kFirstLocalYear = 1971;
constexpr std::int64_t kLastLocalYear = 2999;

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar (Howard Hinnant's
// days_from_civil): exact for every year, where timegm() depends on the C library.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// The offset from UTC, in seconds, of local time at the instant `utc`.
std::int64_t OffsetAtInstant(std::time_t utc) {
  return static_cast<std::int64_t>(platform::SecondsOfUtcFields(platform::LocalFields(utc))) -
         static_cast<std::int64_t>(utc);
}

// The offset from UTC, in seconds, that the C library gives local time at a wall-clock date
// and time; nothing when it cannot tell. A time the clocks pass twice, in the hour repeated
// when they go back, is its first occurrence, as RFC 5545 reads it (mktime may take either).
std::optional<std::int64_t> CLibraryOffsetAt(const Civil& date, std::int64_t in_day) {
  std::tm local{};
  local.tm_year = static_cast<int>(date.year - 1900);
  local.tm_mon = static_cast<int>(date.month) - 1;
  local.tm_mday = static_cast<int>(date.day);
  local.tm_hour = static_cast<int>(in_day / 3600);
  local.tm_min = static_cast<int>(in_day / 60 % 60);
  local.tm_sec = static_cast<int>(in_day % 60);
  local.tm_isdst = -1;
  errno = 0;
  const std::time_t utc = std::mktime(&local);
  if (utc == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  const std::int64_t wall =
      DaysFromCivil(date.year, date.month, date.day) * kSecondsPerDay + in_day;
  const std::int64_t offset = wall - static_cast<std::int64_t>(utc);
  // The offset of a day before: when it is larger the clocks went back since, and the wall time
  // may also have been read an hour (or what they went back by) earlier.
  const std::int64_t before = OffsetAtInstant(utc - static_cast<std::time_t>(kSecondsPerDay));
  if (before > offset && OffsetAtInstant(static_cast<std::time_t>(wall - before)) == before) {
    return before;
  }
  return offset;
}

// The offset from UTC, in seconds, of local time at the wall-clock time `local_seconds`
// (seconds since 1970 as if local were UTC); nothing when the C library cannot tell.
std::optional<std::int64_t> LocalOffsetAt(std::int64_t local_seconds) {
  const Civil date = CivilFromDays(local_seconds >= 0 ? local_seconds / kSecondsPerDay
                                                      : (local_seconds + 1) / kSecondsPerDay - 1);
  const std::int64_t in_day =
      local_seconds - DaysFromCivil(date.year, date.month, date.day) * kSecondsPerDay;
  if (const auto offset = CLibraryOffsetAt(date, in_day)) return offset;
  // Windows' C library knows local time only from 1970 to 3000; beyond, the zone's rule at the
  // nearest year it knows stands for the others.
  Civil near = date;
  near.year = std::clamp<std::int64_t>(date.year, kFirstLocalYear, kLastLocalYear);
  if (near.year == date.year) return std::nullopt;
  near.day = std::min<unsigned>(
      date.day, DaysInMonth(static_cast<int>(near.year), static_cast<int>(date.month)));
  return CLibraryOffsetAt(near, in_day);
}

const std::int64_t kFirstMillisecond = DaysFromCivil(1, 1, 1) * kSecondsPerDay * 1000;
const std::int64_t kEndMillisecond = DaysFromCivil(10000, 1, 1) * kSecondsPerDay * 1000;

std::string UtcTextOf(std::int64_t millis) {
  const std::int64_t seconds = millis / 1000;
  const std::int64_t days = seconds / kSecondsPerDay - (seconds % kSecondsPerDay < 0 ? 1 : 0);
  const std::int64_t in_day = seconds - days * kSecondsPerDay;
  const Civil date = CivilFromDays(days);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60), static_cast<long long>(millis % 1000));
  return text;
}

}  // namespace

std::optional<std::string> ParseTimeBound(const std::string& text, bool end_of) {
  static const std::regex kPattern(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3})\d*)?)?)?)"
      R"((Z|[+-]\d{2}(?::?\d{2})?)?)");
  std::smatch match;
  if (!std::regex_match(text, match, kPattern)) return std::nullopt;
  const int year = std::stoi(match[1]);
  const int month = std::stoi(match[2]);
  const int day = std::stoi(match[3]);
  const bool has_time = match[4].matched;
  const int hour = has_time ? std::stoi(match[4]) : 0;
  const int minute = has_time ? std::stoi(match[5]) : 0;
  const int second = match[6].matched ? std::stoi(match[6]) : 0;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::int64_t millis = 0;
  if (match[7].matched) {
    std::string digits = match[7];
    digits.resize(3, '0');
    millis = std::stoi(digits);
  }
  // Wall-clock milliseconds since 1970, as if the time were UTC.
  std::int64_t wall =
      (DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
           kSecondsPerDay +
       std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second) *
          1000 +
      millis;
  // A date alone covers its day; a time, the millisecond it names.
  if (end_of) wall += has_time ? 1 : kSecondsPerDay * 1000;
  std::int64_t offset_seconds = 0;
  if (match[8].matched) {
    const std::string zone = match[8];
    if (zone != "Z") {
      const int hours = std::stoi(zone.substr(1, 2));
      const int minutes = zone.size() > 3 ? std::stoi(zone.substr(zone.size() - 2)) : 0;
      if (hours > 23 || minutes > 59) return std::nullopt;
      offset_seconds =
          (zone[0] == '-' ? -1 : 1) * (std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60);
    }
  } else {
    const auto local_offset = LocalOffsetAt(wall / 1000 - (wall % 1000 < 0 ? 1 : 0));
    if (!local_offset) return std::nullopt;
    offset_seconds = *local_offset;
  }
  const std::int64_t instant = wall - offset_seconds * 1000;
  // Stored times are years 0001 to 9999: a bound beyond them leaves none out, or all.
  if (instant < kFirstMillisecond) return end_of ? UtcTextOf(kFirstMillisecond) : "";
  if (instant >= kEndMillisecond) return end_of ? "" : UtcTextOf(kEndMillisecond - 1);
  return UtcTextOf(instant);
}

std::optional<double> SummaryRow::yield() const {
  // The station window's definition, so that both say the same of the same downloads.
  return line::YieldOf({.passed = passed, .failed = failed, .stopped = stopped});
}

std::optional<double> SummaryRow::first_pass_yield() const {
  if (boards == 0) return std::nullopt;
  return static_cast<double>(first_passed) / boards;
}

std::vector<SummaryRow> Summarize(const std::vector<DownloadRecord>& records, bool by_station) {
  SummaryBuilder builder(by_station);
  for (const auto& record : records) builder.Add(record);
  return builder.Rows();
}

std::optional<std::vector<DownloadRecord>> HistoryReader::Query(const HistoryFilter& filter,
                                                                std::string* error) {
  std::vector<DownloadRecord> records;
  if (!Each(
          filter,
          [&](const DownloadRecord& record) {
            records.push_back(record);
            return true;
          },
          error)) {
    return std::nullopt;
  }
  return records;
}

}  // namespace brindle::records
