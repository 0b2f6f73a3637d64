/*
 * Turns the events of a run into JSON, one object per line. JsonReporter builds the object for an
 * event and JsonLines writes it; the text is made before the mutex is taken, then written and
 * flushed under it, so lines from several threads stay whole. A failed write does not interrupt
 * the caller: it sets a flag that ok() reads later.
 */
#include "cli/render/json_events.h"

#include <cmath>

#include "cli/exit_codes.h"
#include "engine/hex_id.h"
#include "platform/utf8_path.h"

namespace brindle::cli {

namespace {

using json = nlohmann::ordered_json;

std::string Dumped(const json& event) {
  // Status text from a device is not promised to be UTF-8; a bad byte must not end the run.
  return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

void JsonLines::Write(const json& event) {
  const std::string line = Dumped(event);
  std::lock_guard lock(mutex_);
  // Flushed per event, so that a program reading a pipe sees each one at once and a closed pipe
  // shows up here. A later successful write does not reset the flag.
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size() || std::fflush(out_) != 0)
    failed_ = true;
}

bool JsonLines::ok() const {
  // Locked because a writer on another thread may be setting the flag.
  std::lock_guard lock(mutex_);
  return !failed_;
}

namespace {

// An event about a device as a whole: where it is and what it is.
json DeviceEvent(const char* name, const InventoryDevice& device) {
  // Serial and port are written even when empty, so the keys are the same for each device.
  return {{"event", name},
          {"device", device.node},
          {"serial", device.serial},
          {"port", device.port},
          {"vid_pid", VidPidText(device.vendor_id, device.product_id)}};
}

}  // namespace

void JsonReporter::Found(const InventoryDevice& device) {
  lines_.Write(DeviceEvent("found", device));
}

void JsonReporter::Busy(const InventoryDevice& device) {
  lines_.Write(DeviceEvent("busy", device));
}

void JsonReporter::Status(const InventoryDevice& device, std::string_view,
                          const std::vector<std::string>& lines) {
  // One event per line of text; a call without complete lines writes nothing.
  for (const auto& line : lines) {
    lines_.Write({{"event", "status"}, {"device", device.node}, {"line", line}});
  }
}

void JsonReporter::Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) {
  // Not throttled as on the console: each call becomes an event.
  lines_.Write(
      {{"event", "progress"}, {"device", device.node}, {"bytes", bytes}, {"total", total}});
}

void JsonReporter::Result(const DeviceOutcome& outcome) {
  lines_.Write({{"event", "result"},
                {"device", outcome.device.node},
                {"serial", outcome.device.serial},
                {"port", outcome.device.port},
                {"ok", outcome.passed()},
                {"result", outcome.ResultName()},
                {"kind", KindName(outcome.download.kind)},
                {"block", outcome.download.block},
                {"bytes", outcome.download.bytes_acknowledged},
                {"seconds", line::RoundedSeconds(outcome.seconds)},
                {"image", platform::Utf8OfPath(image_.path)},
                {"sha256", image_.sha256},
                {"type", image_.type},
                {"last_error", outcome.LastError()},
                {"written_sha256", image_.written_sha256},
                {"operator", marks_.operator_name},
                {"work_order", marks_.work_order}});
}

void JsonReporter::Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) {
  lines_.Write(SummaryEvent(outcomes, records_lost));
}

json SummaryEvent(const std::vector<DeviceOutcome>& outcomes, int records_lost) {
  int passed = 0;
  int stopped = 0;
  for (const auto& outcome : outcomes) {
    passed += outcome.passed() ? 1 : 0;
    stopped += outcome.stopped() ? 1 : 0;
  }
  // Failed is what remains: 10 outcomes with 7 passed and 1 stopped leave 2. The three counts
  // therefore add up to the number of outcomes, provided none is both passed and stopped.
  return {{"event", "summary"},
          {"passed", passed},
          {"failed", static_cast<int>(outcomes.size()) - passed - stopped},
          {"stopped", stopped},
          {"records_lost", records_lost}};
}

json ErrorEvent(const std::string& message, std::string_view kind) {
  // The exit code is the same for each error event, whatever its kind. Without a kind the key is
  // left out, not written empty, so a reader must allow for its absence.
  json event = {{"event", "error"}, {"exit_code", kExitBadInput}, {"message", message}};
  if (!kind.empty()) event["kind"] = kind;
  return event;
}

}  // namespace brindle::cli
