#include "service/refusal.h"

#include "engine/image_checks.h"

namespace brindle::service {

namespace {

// "fw.bin: " before what is said of it; nothing when the subject goes without saying.
std::string About(const std::string& subject) {
  return subject.empty() ? std::string() : subject + ": ";
}

}  // namespace

std::string Wording(const Refusal& refusal) {
  const std::string subject = About(refusal.subject);
  switch (refusal.kind) {
    case RefusalKind::DeviceNode:
      return "--device" + std::string(refusal.subject.empty() ? ": " : " ") + subject +
             refusal.detail;
    case RefusalKind::ImageUnreadable:
      return subject + refusal.detail;
    case RefusalKind::ImageEmpty:
      return subject + "the image is empty: there is nothing to download";
    case RefusalKind::ImageTooLarge:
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
  }
  return refusal.detail;
}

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
  }
  return "refused";
}

}  // namespace brindle::service
