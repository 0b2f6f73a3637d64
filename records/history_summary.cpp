#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>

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
  const std::time_t seconds = timegm(&utc);
  std::tm local{};
  localtime_r(&seconds, &local);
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

std::string LocalZoneName() {
  constexpr std::string_view kZoneFolder = "zoneinfo/";
  const auto after_zoneinfo = [&](const std::string& path) -> std::string {
    const auto at = path.rfind(kZoneFolder);
    return at == std::string::npos ? std::string() : path.substr(at + kZoneFolder.size());
  };
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string name = tz;
    if (name.starts_with(':')) name.erase(0, 1);
    if (name.starts_with('/')) return after_zoneinfo(name);
    // A POSIX rule ("XST-2", "EST5EDT,M3.2.0,M11.1.0") names no file of the zone database.
    std::error_code missing;
    if (name.empty()) return "UTC";
    return std::filesystem::is_regular_file("/usr/share/zoneinfo/" + name, missing) ? name : "";
  }
  std::error_code not_a_link;
  const auto target = std::filesystem::read_symlink("/etc/localtime", not_a_link);
  if (!not_a_link) return after_zoneinfo(target.string());
  std::error_code absent;
  if (!std::filesystem::exists("/etc/localtime", absent)) return "UTC";
  std::ifstream named("/etc/timezone");
  std::string name;
  std::getline(named, name);
  return name;
}

}  // namespace brindle::records
