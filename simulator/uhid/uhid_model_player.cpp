#include "simulator/uhid/uhid_model_player.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine/text_format.h"

namespace brindle {

namespace {

constexpr ModelOptions kModelOptions{.keep_image = true, .record_reports = false};

bool IsSetImageType(std::span<const std::uint8_t> report) {
  const auto command = DecodeCommand(report);
  return command && command->code == static_cast<std::uint8_t>(Command::SETIMGTYPE);
}

}  // namespace

UhidModelPlayer::UhidModelPlayer(UhidDevice& device, Scenario scenario, PlayerOptions options,
                                 Logger log)
    : device_(device),
      scenario_(scenario),
      options_(std::move(options)),
      log_(std::move(log)),
      model_(scenario, kModelOptions) {}

UhidModelPlayer::Outcome UhidModelPlayer::HandleEvents() {
  for (;;) {
    UhidEvent event;
    std::string error;
    if (!device_.ReadEvent(event, &error)) {
      Log(error);
      return Outcome::Failed;
    }
    Outcome outcome = Outcome::KeepGoing;
    switch (event.kind) {
      case UhidEvent::Kind::None:
        return Outcome::KeepGoing;
      case UhidEvent::Kind::Output:
        outcome = OnOutput(event);
        break;
      case UhidEvent::Kind::GetReport:
        outcome = OnGetReport(event);
        break;
      case UhidEvent::Kind::SetReport:
        outcome = OnSetReport(event);
        break;
      case UhidEvent::Kind::Start:
        Log("bound by the HID core");
        break;
      case UhidEvent::Kind::Open:
        if (options_.verbose) Log("opened by the host");
        break;
      case UhidEvent::Kind::Close:
        if (options_.verbose) Log("closed by the host");
        break;
      case UhidEvent::Kind::Stop:
        if (options_.verbose) Log("unbound by the HID core");
        break;
      case UhidEvent::Kind::Other:
        if (options_.verbose) Log(FormatText("ignored uhid event %u", event.raw_type));
        break;
    }
    if (outcome != Outcome::KeepGoing) return outcome;
  }
}

// One model per download: a new handshake after a completed download starts a fresh device,
// as a real one would after its reset.
void UhidModelPlayer::StartOverIfDone(std::span<const std::uint8_t> report) {
  if (!model_.completed() || !IsSetImageType(report)) return;
  WriteOutput();
  model_ = VirtualDeviceModel(scenario_, kModelOptions);
  output_written_ = false;
}

UhidModelPlayer::Outcome UhidModelPlayer::OnOutput(const UhidEvent& event) {
  if (event.report_type != UhidReportType::Output) {
    Log(FormatText("ignored output event of report type %u",
                   static_cast<unsigned>(event.report_type)));
    return Outcome::KeepGoing;
  }
  ++output_events_;
  bool delivered = false;
  const Then then = TakeOutputReport(event.data, "output event", &delivered);
  if (then != Then::Stay) return Remove();
  if (!delivered) {
    // The host's send returned as soon as the kernel queued it: a failed send cannot be
    // shown this way, so the report is only dropped.
    Log("scenario failed an output report; dropped, the host cannot see the failure");
  }
  return Outcome::KeepGoing;
}

// A host that sends output reports as Set_Report waits for the answer, so a failed send
// reaches it as an error.
UhidModelPlayer::Outcome UhidModelPlayer::OnSetReport(const UhidEvent& event) {
  std::string error;
  if (event.report_type != UhidReportType::Output) {
    Log(FormatText("refused SET_REPORT of type %u, report %u",
                   static_cast<unsigned>(event.report_type), event.report_number));
    if (!device_.ReplySetReport(event.request_id, EIO, &error)) {
      Log(error);
      return Outcome::Failed;
    }
    return Outcome::KeepGoing;
  }
  ++set_reports_;
  bool delivered = false;
  const Then then = TakeOutputReport(event.data, "Set_Report", &delivered);
  // Gone at once: the host's request fails unanswered.
  if (then == Then::Vanish) return Remove();
  // A device that resets after the closing block has acknowledged it first.
  if (!device_.ReplySetReport(event.request_id, delivered ? 0 : EIO, &error)) {
    Log(error);
    return Outcome::Failed;
  }
  return then == Then::LeaveAfterAnswer ? Remove() : Outcome::KeepGoing;
}

UhidModelPlayer::Then UhidModelPlayer::TakeOutputReport(std::span<const std::uint8_t> report,
                                                        const char* path, bool* delivered) {
  if (options_.verbose) {
    Log(FormatText("output report by %s: %zu bytes, command 0x%02x", path, report.size(),
                   report.size() > kCommandOffset ? report[kCommandOffset] : 0));
  }
  if (report.size() != kOutputReportSize) {
    Log(FormatText("output report of %zu bytes, expected %zu", report.size(), kOutputReportSize));
  }
  std::this_thread::sleep_for(scenario_.latency);
  StartOverIfDone(report);
  const bool was_completed = model_.completed();
  *delivered = model_.OnOutputReport(report);
  if (model_.removed()) return Then::Vanish;
  if (model_.completed() && !was_completed) {
    ++downloads_completed_;
    Log(FormatText("download complete: %" PRIu64 " bytes, image type %d, fnv1a64 %016" PRIx64,
                   model_.received_bytes(),
                   model_.image_type() ? static_cast<int>(*model_.image_type()) : -1,
                   model_.received_digest()));
    WriteOutput();
    if (options_.exit_after_download) return Then::LeaveAfterAnswer;
  }
  return Then::Stay;
}

UhidModelPlayer::Outcome UhidModelPlayer::OnGetReport(const UhidEvent& event) {
  std::this_thread::sleep_for(scenario_.latency + scenario_.read_latency);
  std::array<std::uint8_t, kStatusReportSize> status{};
  status[0] = event.report_number;
  const bool wanted =
      event.report_type == UhidReportType::Input && event.report_number == kReportId;
  if (!wanted) {
    Log(FormatText("refused GET_REPORT of type %u, report %u",
                   static_cast<unsigned>(event.report_type), event.report_number));
  }
  const bool ok = wanted && model_.OnStatusRequest(status);
  if (options_.verbose) {
    Log(FormatText("status request: %s, state %u, next block %u", ok ? "answered" : "failed",
                   status[kStateOffset], static_cast<unsigned>(ReadU16(status, kNextBlockOffset))));
  }
  std::string error;
  if (!device_.ReplyGetReport(event.request_id, ok ? 0 : EIO, status, &error)) {
    Log(error);
    return Outcome::Failed;
  }
  return Outcome::KeepGoing;
}

UhidModelPlayer::Outcome UhidModelPlayer::Remove() {
  if (model_.removed())
    Log(FormatText("scenario removes the device at block %d", scenario_.remove_at_block));
  WriteOutput();
  std::string error;
  if (!device_.Destroy(&error)) {
    Log(error);
    return Outcome::Failed;
  }
  Log("device removed");
  return Outcome::Finished;
}

bool UhidModelPlayer::WriteOutput() {
  if (options_.output.empty() || output_written_) return true;
  const auto& image = model_.received_image();
  std::ofstream file(options_.output, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  file.close();
  if (!file) {
    Log("cannot write " + options_.output.string());
    return false;
  }
  output_written_ = true;
  Log(FormatText("wrote %zu bytes to %s", image.size(), options_.output.c_str()));
  return true;
}

}  // namespace brindle
