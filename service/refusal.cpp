/*
 * Puts a refused run into words: a sentence for people and a fixed identifier for scripts, both
 * chosen by the refusal's kind. It also tests the marks that go into the records.
 * RecordMarkProblem answers with the end of a sentence, such as "is longer than 128 bytes";
 * PrepareRun keeps that as the detail, and Wording sets the subject before it. Nothing here holds
 * state, so the calls need no order.
 */
#include "service/refusal.h"

#include "engine/image_checks.h"
#include "records/utf8_text.h"

namespace brindle::service {

namespace {

// "fw.bin: " before what is said of it; nothing when the subject goes without saying.
std::string About(const std::string& subject) {
  return subject.empty() ? std::string() : subject + ": ";
}

}  // namespace

std::string RecordMarkProblem(std::string_view text) {
  // The limit counts bytes, not characters: 64 two-byte letters just fit and one more does not.
  // Coming first, it also bounds the work of the two scans below.
  if (text.size() > kMaxRecordMarkBytes) {
    return "is longer than " + std::to_string(kMaxRecordMarkBytes) + " bytes";
  }
  bool changed = false;
  records::ValidUtf8(text, &changed);
  if (changed) return "is not UTF-8 text";
  // C0, DEL and C1 (U+0080..U+009F, C2 80..C2 9F): a line break or an escape would change how
  // every listing of the records reads.
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // The text is valid UTF-8 by now, so the byte after C2 is at least 80 and only the upper bound
    // needs a test: C2 85 is refused, C2 A0 (a no-break space) passes.
    const bool c1 =
        byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (byte < 0x20 || byte == 0x7F || c1) return "holds a control character";
  }
  return {};
}

std::string Wording(const Refusal& refusal) {
  const std::string subject = About(refusal.subject);
  switch (refusal.kind) {
    case RefusalKind::DeviceNode:
      // About() adds nothing for an empty subject, so the colon comes from here: "--device: ..."
      // without a node, "--device /dev/hidraw3: ..." with one.
      return "--device" + std::string(refusal.subject.empty() ? ": " : " ") + subject +
             refusal.detail;
    case RefusalKind::ImageUnreadable:
      return subject + refusal.detail;
    case RefusalKind::ImageEmpty:
      return subject + "the image is empty: there is nothing to download";
    case RefusalKind::ImageTooLarge:
      // The figures in brackets are fixed text while the limit comes from kMaxImageBytes: change
      // them together.
      return subject + "the image has " + refusal.detail + " bytes, more than " +
             std::to_string(kMaxImageBytes) +
             " (65536 blocks of 1024 bytes): its block numbers would repeat";
    case RefusalKind::ImageIsConfigText:
      return subject + "the file is a configuration text of 256 values, not a binary image" +
             (refusal.detail.empty() ? "" : "; " + refusal.detail);
    case RefusalKind::ConfigValueCount:
      return subject + "the configuration text does not hold 256 values";
    case RefusalKind::DigestMismatch:
      return subject + "its SHA-256 is " + refusal.detail + ", not " + refusal.wanted +
             " as --expect-sha256 requires";
    case RefusalKind::LogUnusable:
      return "--log " + refusal.detail;
    case RefusalKind::ScenarioInvalid:
    case RefusalKind::HistoryRefused:
      return refusal.detail;
    case RefusalKind::RecordMark:
      return refusal.subject + " " + refusal.detail + ": it is recorded as one line of text";
  }
  // Reached only by a value that is no enumerator. Without a default case, a compiler can warn
  // when a new kind is left out of the switch.
  return refusal.detail;
}

// The views point at string literals, so they stay valid for the whole program. Scripts compare
// these words, so changing one breaks them.
std::string_view KindName(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::DeviceNode:
      return "device_node";
    case RefusalKind::ImageUnreadable:
      return "image_unreadable";
    case RefusalKind::ImageEmpty:
      return "image_empty";
    case RefusalKind::ImageTooLarge:
      return "image_too_large";
    case RefusalKind::ImageIsConfigText:
      return "image_is_config_text";
    case RefusalKind::ConfigValueCount:
      return "config_value_count";
    case RefusalKind::DigestMismatch:
      return "digest_mismatch";
    case RefusalKind::LogUnusable:
      return "log_unusable";
    case RefusalKind::ScenarioInvalid:
      return "scenario_invalid";
    case RefusalKind::HistoryRefused:
      return "history_refused";
    case RefusalKind::RecordMark:
      return "record_mark";
  }
  return "refused";
}

}  // namespace brindle::service
