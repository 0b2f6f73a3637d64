/*
 * Settles from the options and the environment whether a run keeps a history and where, and judges
 * whether a file may serve as one. ResolveHistory works on the strings alone, while
 * HistoryFileProblem looks at the disk and has HasSqliteHeader read the first bytes. A refusal
 * comes back as text, through `error` from the first and as the result from the second.
 */
#include "records/history_location.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/host.h"
#include "platform/readable_file.h"
#include "platform/utf8_path.h"
#include "records/server_store.h"

namespace brindle::records {

std::string DefaultHistoryPath() {
  return platform::Utf8OfPath(platform::StateDirectory() / "history.sqlite3");
}

std::optional<HistoryTarget> ResolveHistory(const HistoryChoice& choice, const char* environment,
                                            std::string* error) {
  if (choice.no_history) return HistoryTarget{};
  std::string value;
  std::string source;
  // The option wins over the environment even when its value is empty, which is then refused
  // below.
  if (choice.option_given) {
    value = choice.option_value;
    source = "--history";
  } else if (choice.simulated) {
    return HistoryTarget{};
  } else if (environment != nullptr) {
    value = environment;
    source = "BRINDLEIAP_HISTORY";
  } else {
    // `named` stays false here, so records this history loses do not fail the run.
    return HistoryTarget{.enabled = true, .local_path = DefaultHistoryPath(), .server_url = {}};
  }
  if (value == "off") return HistoryTarget{};
  if (value.empty()) {
    *error = source + " is empty: give a SQLite file, a postgresql:// URL, or off";
    return std::nullopt;
  }
  if (!IsServerUrl(value)) {
    return HistoryTarget{.enabled = true, .local_path = value, .server_url = {}, .named = true};
  }
  const std::string server = ServerString(value);
  const std::string problem = CheckServerUrl(server);
  if (!problem.empty()) {
    *error = source + ": the server string " + problem;
    return std::nullopt;
  }
  // The value named only the server, so the local file takes the default path.
  return HistoryTarget{
      .enabled = true, .local_path = DefaultHistoryPath(), .server_url = server, .named = true};
}

namespace {

// The explicit length keeps the closing NUL, which a plain literal would drop, leaving 15 bytes.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

}  // namespace

bool HasSqliteHeader(const std::string& path) {
  int error = 0;
  auto file = platform::ReadableFile::Open(path, &error);
  if (!file) return false;
  std::array<std::uint8_t, kSqliteHeader.size()> start{};
  std::size_t got = 0;
  // One read may bring fewer bytes than asked for; a 10-byte file ends with `got` at 10 and does
  // not match.
  while (got < start.size()) {
    const std::ptrdiff_t n = file->Read(std::span(start).subspan(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == start.size() &&
         std::equal(kSqliteHeader.begin(), kSqliteHeader.end(), start.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::string HistoryFileProblem(const std::string& path,
                               const std::vector<std::filesystem::path>& inputs) {
  const auto existing = platform::LookAt(path);
  if (!existing) return {};
  // Checked before the size, since an empty log would otherwise pass as a new history.
  if (const auto input = platform::SameFileAmong(existing->stamp, inputs)) {
    return path + ": is " + platform::Utf8OfPath(*input) +
           ", which this run reads or logs to, not a history";
  }
  if (existing->type != platform::FileType::Regular) return path + ": not a regular file";
  if (existing->stamp.size == 0 || HasSqliteHeader(path)) return {};
  return path + ": not a SQLite database; it is left as it is";
}

}  // namespace brindle::records
