/*
 * Writes Status text to standard output and a progress bar to standard error, which may be the
 * same terminal. ConsoleStatusLog passes its text through TerminalProgress when it has one, so
 * that the bar is erased and the text written under one lock. `drawn_` says whether a bar stands
 * on the line; clearing and finishing do nothing without it. The free functions format sizes and
 * times and check that output got through.
 */
#include "cli/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brindle::cli {

void ConsoleStatusLog::Append(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  // A failed write (a closed pipe, a full disk) is not the download's business: it goes on,
  // and its exit code still tells how it ended.
  if (progress_) {
    progress_->WriteClear(stdout, out);
  } else {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

void TerminalProgress::WriteClear(std::FILE* out, std::string_view text) {
  std::lock_guard lock(mutex_);
  ClearLocked();
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void TerminalProgress::SetRange(std::int64_t upper) {
  std::lock_guard lock(mutex_);
  upper_ = upper;
  start_ = std::chrono::steady_clock::now();
}

void TerminalProgress::SetPosition(std::int64_t position) {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // The limit is lifted once `position` reaches `upper_`, or a fast job could leave the bar short
  // of 100%.
  if (position < upper_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  Draw(position);
}

void TerminalProgress::Draw(std::int64_t position) {
  constexpr int kWidth = 30;
  const double fraction =
      upper_ > 0 ? static_cast<double>(position) / static_cast<double>(upper_) : 1.0;
  // Rounds down: 512 of 2048 bytes is 0.25 * 30 = 7.5, so 7 marks. An `upper_` of 0 shows a full
  // bar.
  const int filled = static_cast<int>(fraction * kWidth);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(position) / seconds : 0.0;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kWidth, '.');
  // The trailing blanks cover what a slightly longer earlier text left behind.
  std::fprintf(stderr, "\r[%s] %s / %s %3d%% %s/s  ", bar.c_str(),
               FormatBytes(static_cast<double>(position)).c_str(),
               FormatBytes(static_cast<double>(upper_)).c_str(), static_cast<int>(fraction * 100),
               FormatBytes(rate).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void TerminalProgress::Finish() {
  std::lock_guard lock(mutex_);
  if (!drawn_) return;
  std::fputs("\n", stderr);
  drawn_ = false;
}

void TerminalProgress::Clear() {
  std::lock_guard lock(mutex_);
  ClearLocked();
}

// The caller holds `mutex_`, which is not recursive, so WriteClear() must use this and not
// Clear().
void TerminalProgress::ClearLocked() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

void Complain(const std::string& text) {
  std::fprintf(stderr, "brindleiap-cli: %s\n", text.c_str());
}

bool FlushedWithoutError(std::FILE* out) {
  // A flush can succeed after an earlier write failed; ferror still tells, and the zeroed errno
  // keeps an unrelated old reason out of the message.
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  if (flushed && std::ferror(out) == 0) return true;
  const int error = errno;
  std::fprintf(stderr, "brindleiap-cli: the output could not be written%s%s\n",
               error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
  return false;
}

std::string FormatElapsed(std::chrono::seconds elapsed) {
  const long long total = elapsed.count();
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                total % 60);
  return text;
}

std::string FormatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  // 1536 becomes 1.5 KiB; GiB is the last unit, so 2048 GiB stays as it is.
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace brindle::cli
