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
  const Key key(LocalDateOf(record.started_at), by_station_ ? record.station : record.image_sha256);
  SummaryRow& row = rows_[key];
  row.day = key.first;
  (by_station_ ? row.station : row.image_sha256) = key.second;
  std::string& latest = latest_[key];
  if (!by_station_ && record.started_at >= latest) {
    latest = record.started_at;
    row.image_path = record.image_path;
  }
  if (record.result == "stopped") {
    ++row.stopped;
    return;
  }
  ++(record.result == "pass" ? row.passed : row.failed);
  const std::string board = record.serial.empty() ? "r:" + record.record_id : "s:" + record.serial;
  const FirstRecord first(record.started_at, record.record_id, record.result == "pass");
  auto [at, added] = firsts_[key].try_emplace(board, first);
  if (!added && first < at->second) at->second = first;
}

std::vector<SummaryRow> SummaryBuilder::Rows() const {
  std::vector<SummaryRow> out;
  out.reserve(rows_.size());
  for (const auto& [key, row] : rows_) {
    SummaryRow counted = row;
    if (const auto boards = firsts_.find(key); boards != firsts_.end()) {
      counted.boards = static_cast<int>(boards->second.size());
      for (const auto& [board, first] : boards->second) counted.first_passed += std::get<2>(first);
    }
    out.push_back(std::move(counted));
  }
  return out;
}

}  // namespace brindle::records
