/*
 * Wraps the C library's calendar calls and finds the local zone's name. The _r variants fill the
 * caller's own struct, so threads share no buffer. The name comes from TZ when that is set,
 * otherwise from the /etc/localtime link or the text in /etc/timezone.
 */
#include "platform/utc_text.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace brindle::platform {

std::tm UtcFields(std::time_t seconds) {
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  return fields;
}

std::tm LocalFields(std::time_t seconds) {
  std::tm fields{};
  localtime_r(&seconds, &fields);
  return fields;
}

std::time_t SecondsOfUtcFields(std::tm fields) {
  return timegm(&fields);
}

std::string LocalZoneName() {
  constexpr std::string_view kZoneFolder = "zoneinfo/";
  const auto after_zoneinfo = [&](const std::string& path) -> std::string {
    // "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin"; a path without that folder gives
    // an empty name.
    const auto at = path.rfind(kZoneFolder);
    return at == std::string::npos ? std::string() : path.substr(at + kZoneFolder.size());
  };
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string name = tz;
    // ":Europe/Berlin" is treated like the same name without the colon.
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
  // Here /etc/localtime is a file, not a link, and holds no name. If /etc/timezone cannot be read,
  // the name stays empty.
  std::ifstream named("/etc/timezone");
  std::string name;
  std::getline(named, name);
  return name;
}

}  // namespace brindle::platform
