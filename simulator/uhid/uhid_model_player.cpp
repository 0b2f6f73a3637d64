#include "simulator/uhid/uhid_model_player.h"

#include <array>
#include <cerrno>

#include "engine/text_format.h"

namespace brindle {

UhidModelPlayer::UhidModelPlayer(UhidDevice& device, Scenario scenario, PlayerOptions options,
                                 Logger log, bool status_on_interrupt_in)
    : device_(device),
      player_(scenario, std::move(options), std::move(log)),
      status_on_interrupt_in_(status_on_interrupt_in) {}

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
        ++opens_;
        if (player_.options().verbose) Log("opened by the host");
        outcome = SendOpeningStatus();
        break;
      case UhidEvent::Kind::Close:
        if (player_.options().verbose) Log("closed by the host");
        break;
      case UhidEvent::Kind::Stop:
        if (player_.options().verbose) Log("unbound by the HID core");
        break;
      case UhidEvent::Kind::Other:
        if (player_.options().verbose) Log(FormatText("ignored uhid event %u", event.raw_type));
        break;
    }
    if (outcome != Outcome::KeepGoing) return outcome;
  }
}

UhidModelPlayer::Outcome UhidModelPlayer::OnOutput(const UhidEvent& event) {
  if (event.report_type != UhidReportType::Output) {
    Log(FormatText("ignored output event of report type %u",
                   static_cast<unsigned>(event.report_type)));
    return Outcome::KeepGoing;
  }
  ++output_events_;
  bool delivered = false;
  const Then then = player_.TakeOutputReport(event.data, "output event", &delivered);
  if (then != Then::Stay) return Remove();
  if (!delivered) {
    // The host's send returned as soon as the kernel queued it: a failed send cannot be
    // shown this way, so the report is only dropped.
    Log("scenario failed an output report; dropped, the host cannot see the failure");
    return Outcome::KeepGoing;
  }
  return SendStatusInput();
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
  const Then then = player_.TakeOutputReport(event.data, "Set_Report", &delivered);
  // Gone at once: the host's request fails unanswered.
  if (then == Then::Vanish) return Remove();
  // A device that resets after the closing block has acknowledged it first.
  if (!device_.ReplySetReport(event.request_id, delivered ? 0 : EIO, &error)) {
    Log(error);
    return Outcome::Failed;
  }
  if (then == Then::LeaveAfterAnswer) return Remove();
  return delivered ? SendStatusInput() : Outcome::KeepGoing;
}

UhidModelPlayer::Outcome UhidModelPlayer::SendStatusInput() {
  if (!status_on_interrupt_in_) return Outcome::KeepGoing;
  std::array<std::uint8_t, kStatusReportSize> status{};
  status[0] = kReportId;
  // A failed read sends nothing: the host keeps seeing the previous status, as a stale one.
  if (!player_.AnswerStatus(kReportId, status)) return Outcome::KeepGoing;
  std::string error;
  if (!device_.SendInput(status, &error)) {
    Log(error);
    return Outcome::Failed;
  }
  ++input_reports_;
  last_input_ = status;
  return Outcome::KeepGoing;
}

// A host that answers status reads with the last input report would otherwise answer the
// first one, if it comes before the device's answer, with a report of zeros (chip revision 0).
// The status as it stands counts none of the scenario's reads.
UhidModelPlayer::Outcome UhidModelPlayer::SendOpeningStatus() {
  if (!status_on_interrupt_in_) return Outcome::KeepGoing;
  std::array<std::uint8_t, kStatusReportSize> status{};
  status[0] = kReportId;
  player_.PeekStatus(status);
  std::string error;
  if (!device_.SendInput(status, &error)) {
    Log(error);
    return Outcome::Failed;
  }
  ++input_reports_;
  return Outcome::KeepGoing;
}

UhidModelPlayer::Outcome UhidModelPlayer::OnGetReport(const UhidEvent& event) {
  std::array<std::uint8_t, kStatusReportSize> status{};
  status[0] = event.report_number;
  const bool wanted =
      event.report_type == UhidReportType::Input && event.report_number == kReportId;
  if (!wanted) {
    Log(FormatText("refused GET_REPORT of type %u, report %u",
                   static_cast<unsigned>(event.report_type), event.report_number));
  }
  bool ok = wanted;
  if (ok && last_input_) {
    status = *last_input_;
  } else if (ok) {
    ok = player_.AnswerStatus(event.report_number, status);
  }
  std::string error;
  if (!device_.ReplyGetReport(event.request_id, ok ? 0 : EIO, status, &error)) {
    Log(error);
    return Outcome::Failed;
  }
  return Outcome::KeepGoing;
}

UhidModelPlayer::Outcome UhidModelPlayer::Remove() {
  player_.NoteRemoval();
  std::string error;
  if (!device_.Destroy(&error)) {
    Log(error);
    return Outcome::Failed;
  }
  Log("device removed");
  return Outcome::Finished;
}

}  // namespace brindle
