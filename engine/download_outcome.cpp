/*
 * Maps each kind of ending to its fixed texts through one table, which the lookups by kind and the
 * list of names both read. DownloadOutcome::Reason builds on it: the failing step's own line wins
 * over the kind's general reason, and a removal of the device is put in front of either. The table
 * is constant and lives as long as the program, so the views handed out need no owner.
 */
#include "engine/download_outcome.h"

#include <array>

#include "engine/operator_lines.h"

namespace brindle {

namespace {

// The operator's stop line without its line end.
constexpr std::string_view kStoppedByOperatorText =
    std::string_view(kStoppedByOperatorLine)
        .substr(0, std::string_view(kStoppedByOperatorLine).size() - 2);

struct KindTexts {
  OutcomeKind kind;
  std::string_view name;
  std::string_view reason;
};

// KindNames copies the rows as they stand, so they must keep the order of OutcomeKind; a lookup by
// kind does not depend on it.
constexpr std::array kKindTexts = {
    KindTexts{OutcomeKind::Passed, "passed", ""},
    KindTexts{OutcomeKind::CannotOpen, "cannot_open",
              "the image or the device could not be opened"},
    KindTexts{OutcomeKind::NeverReady, "never_ready", "the device never became ready"},
    KindTexts{OutcomeKind::HandshakeRefused, "handshake_refused",
              "the device refused the handshake (chip revision 0)"},
    KindTexts{OutcomeKind::BlockNotAcknowledged, "block_not_acknowledged",
              "the device did not acknowledge a block"},
    KindTexts{OutcomeKind::SendFailed, "send_failed", "a report could not be sent to the device"},
    KindTexts{OutcomeKind::StatusReadFailed, "status_read_failed",
              "the device's status could not be read"},
    KindTexts{OutcomeKind::ImageChanged, "image_changed",
              "the device did not receive exactly the image"},
    KindTexts{OutcomeKind::ImageTypeChanged, "image_type_changed",
              "the image type changed between binary and configuration"},
    KindTexts{OutcomeKind::Stopped, "stopped", kStoppedByOperatorText},
};

const KindTexts& TextsOf(OutcomeKind kind) {
  for (const auto& texts : kKindTexts) {
    if (texts.kind == kind) return texts;
  }
  // A kind without a row reads as the second one, "cannot_open", so moving the rows also changes
  // this fallback.
  return kKindTexts[1];
}

}  // namespace

std::string_view KindName(OutcomeKind kind) {
  return TextsOf(kind).name;
}

std::vector<std::string_view> KindNames() {
  std::vector<std::string_view> names;
  names.reserve(kKindTexts.size());
  for (const auto& texts : kKindTexts) names.push_back(texts.name);
  return names;
}

std::string_view KindReason(OutcomeKind kind) {
  return TextsOf(kind).reason;
}

std::string DownloadOutcome::Reason() const {
  if (passed()) return {};
  std::string reason = failing_line.empty() ? std::string(KindReason(kind)) : failing_line;
  // What the failing step saw follows from the board being pulled: that comes first.
  if (device_removed) {
    // Pulled at block 3 with no line kept, a BlockNotAcknowledged ending reads "the device was
    // removed, at block 3 (the device did not acknowledge a block)".
    reason = "the device was removed, at block " + std::to_string(block) + " (" + reason + ")";
  }
  return reason;
}

}  // namespace brindle
