/*
 * Runs one device's job and gathers what its outcome reports. Run connects the session and blocks
 * while the job runs; the job's text and positions come back through Log and Progress, which
 * update the shared fields under mutex_. Both release that mutex before they call the reporter, so
 * slow output does not hold up Stop or the other callback. Stop only sets a flag and tells the
 * session, and Run reads the flag before it starts the job and again when it fills in the outcome.
 */
#include "cli/production/device_run.h"

#include <charconv>

#include "engine/operator_lines.h"

namespace brindle::cli {

namespace {

// Progress is told about ten times a second per device, and always at the end.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Spaces go only from the end, so an indented line keeps its indent: " x \r\n" becomes " x". The
// result points into the caller's text and must not outlive it.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  return text;
}

}  // namespace

bool IsErrorLine(std::string_view line) {
  // Both sides are trimmed, so the closing line is recognised whatever line end either carries.
  if (Trimmed(line) == Trimmed(kBurnFailLine)) return false;
  return line.find("ERROR") != std::string_view::npos ||
         line.find("FAIL") != std::string_view::npos ||
         line.find(" fail") != std::string_view::npos ||
         line.find("wrong") != std::string_view::npos ||
         line.find("not found") != std::string_view::npos;
}

std::optional<unsigned> ChipRevisionOf(std::string_view line) {
  static constexpr std::string_view kPrefix = "Chip Revision : ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  unsigned value = 0;
  // Base 16 without a 0x: "Chip Revision : 1a" gives 26. Parsing stops at the first character that
  // is no hex digit, so text after the number is accepted, while a value too large for unsigned
  // gives nullopt.
  const auto [at, error] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
  if (error != std::errc() || at == line.data()) return std::nullopt;
  return value;
}

std::vector<std::string> LineSplitter::Add(std::string_view text) {
  pending_.append(text);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = pending_.find('\n'); end != std::string::npos;
       end = pending_.find('\n', start)) {
    std::string line = pending_.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  // Only the unfinished tail stays. "ab\r\ncd" returns "ab" and keeps "cd"; a later "\n" then
  // returns "cd". A CR at the end of one text waits here too, and goes when its LF arrives.
  pending_.erase(0, start);
  return lines;
}

DeviceRun::DeviceRun(InventoryDevice device, std::unique_ptr<DeviceFinder> finder,
                     ProductionReporter& reporter, const RunSettings& settings)
    : device_(std::move(device)),
      finder_(std::move(finder)),
      reporter_(reporter),
      settings_(settings),
      trace_(settings.trace),
      session_(*finder_, log_) {}

void DeviceRun::Log::Append(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(owner_.mutex_);
    lines = owner_.splitter_.Add(text);
    for (const auto& line : lines) {
      if (IsErrorLine(line)) owner_.last_error_ = line;
      if (auto revision = ChipRevisionOf(line)) owner_.chip_revision_ = revision;
    }
  }
  owner_.reporter_.Status(owner_.device_, text, lines);
}

void DeviceRun::Progress::SetRange(std::int64_t upper) {
  std::lock_guard lock(owner_.mutex_);
  owner_.total_ = upper;
  owner_.position_ = 0;
}

void DeviceRun::Progress::SetPosition(std::int64_t position) {
  std::int64_t total = 0;
  {
    std::lock_guard lock(owner_.mutex_);
    owner_.position_ = position;
    total = owner_.total_;
    const auto now = std::chrono::steady_clock::now();
    // The position is stored before this return, so the outcome's byte count is exact even when
    // the event is skipped. A position at or past the total gets through regardless of the
    // interval.
    if (position < total && now - owner_.last_progress_ < kProgressInterval) return;
    owner_.last_progress_ = now;
  }
  owner_.reporter_.Progress(owner_.device_, position, total);
}

DeviceOutcome DeviceRun::Run() {
  const auto start = std::chrono::steady_clock::now();
  DeviceOutcome outcome;
  outcome.device = device_;
  if (session_.Connect(settings_.vendor_id, settings_.product_id)) {
    FixedImageChoice choice(settings_.radio_index);
    const DownloadRequest request{.image_path = settings_.file,
                                  .image_choice = choice,
                                  .progress = progress_,
                                  .trace = trace_,
                                  .trace_reports = settings_.trace,
                                  .config_block = config_block_};
    if (!stopped()) outcome.ok = session_.Run(request);
    session_.Disconnect();
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard lock(mutex_);
  // The stop is named as the cause only when the job did not pass and no error line came first; a
  // job that passed despite the stop stays passed.
  if (stop_ && !outcome.ok && last_error_.empty()) last_error_ = Trimmed(kStoppedByOperatorLine);
  outcome.bytes = position_;
  outcome.total = total_;
  outcome.last_error = last_error_;
  outcome.chip_revision = chip_revision_;
  return outcome;
}

void DeviceRun::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // Called with mutex_ released, because Log and Progress need it while the session is still
  // running.
  session_.StopRunningJob();
}

bool DeviceRun::stopped() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

}  // namespace brindle::cli
