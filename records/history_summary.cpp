#include <cstdio>
#include <ctime>

#include "platform/utc_text.h"
#include "records/history_query.h"

namespace brindle::records {

std::string LocalDateOf(const std::string& utc_text) {
  std::tm utc{};
  if (std::sscanf(utc_text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &utc.tm_year, &utc.tm_mon,
                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec) != 6) {
    return utc_text.substr(0, 10);
  }
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const std::tm local = platform::LocalFields(platform::SecondsOfUtcFields(utc));
  char day[48];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return day;
}

void SummaryBuilder::Add(const DownloadRecord& record) {
  const auto key = std::make_pair(LocalDateOf(record.started_at), record.image_sha256);
  SummaryRow& row = rows_[key];
  row.day = key.first;
  row.image_sha256 = key.second;
  std::string& latest = latest_[key];
  if (record.started_at >= latest) {
    latest = record.started_at;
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

std::vector<SummaryRow> SummaryBuilder::Rows() const {
  std::vector<SummaryRow> out;
  out.reserve(rows_.size());
  for (const auto& [key, row] : rows_) out.push_back(row);
  return out;
}

}  // namespace brindle::records
