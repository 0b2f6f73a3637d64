// Why a run must not start, as data: what kind of problem, and what it is about. The words for
// people are made in one place, Wording(), so that every front end says the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brindle::service {

enum class RefusalKind {
  DeviceNode,         // --device names no hidraw node
  ImageUnreadable,    // the image cannot be read (detail: the system's reason)
  ImageEmpty,         // nothing to download
  ImageTooLarge,      // block numbers would repeat (detail: the size)
  ImageIsConfigText,  // a binary that is a complete configuration text (detail: advice)
  ConfigValueCount,   // a configuration text without its 256 values
  DigestMismatch,     // --expect-sha256 (detail: the image's digest)
  LogUnusable,        // the traceability log (detail: why)
  ScenarioInvalid,    // the simulated line (detail: why)
  HistoryRefused,     // the history's place (detail: why)
  RecordMark,         // the station name, operator or work order (subject: which; detail: why)
};

struct Refusal {
  RefusalKind kind;
  std::string subject;   // the file or value it is about
  std::string detail;    // what the kind needs besides, as its comment says
  std::string wanted{};  // DigestMismatch: the digest asked for
};

// Why `text`, a station name, operator or work order for the records, cannot be recorded as it
// is: not UTF-8, a control character, or longer than kMaxRecordMarkBytes; empty when it can.
inline constexpr std::size_t kMaxRecordMarkBytes = 128;
std::string RecordMarkProblem(std::string_view text);

// The sentence for people: "fw.bin: the image is empty: there is nothing to download".
std::string Wording(const Refusal& refusal);

// The kind for scripts, as the JSON `error` event carries it: "image_empty".
std::string_view KindName(RefusalKind kind);

}  // namespace brindle::service
