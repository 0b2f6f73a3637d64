// How a download ended, as data: what kind of ending, where, and what the device said. The
// Status lines tell the operator the same story; nothing reads them back to learn it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

enum class OutcomeKind : std::uint8_t {
  Passed,
  CannotOpen,            // the image, or the device before the job could start
  NeverReady,            // every handshake attempt found the device busy
  HandshakeRefused,      // chip revision 0: the device will not take an image
  BlockNotAcknowledged,  // the device reported an error, or went quiet, after a block
  SendFailed,            // an output report could not be sent
  StatusReadFailed,      // the status could not be read, too often
  ImageChanged,          // the bytes that reached the device are not the image's
  ImageTypeChanged,      // the choice moved between a binary and the configuration
  Stopped,               // the operator (or a signal) stopped it
};

// The kind as records and scripts carry it: "passed", "never_ready", ...
std::string_view KindName(OutcomeKind kind);

// Every kind's name, in the order of OutcomeKind: what a record's kind can be.
std::vector<std::string_view> KindNames();

// What a person reads when no Status line of the failing step says more.
std::string_view KindReason(OutcomeKind kind);

// A Status line as an outcome keeps it: without the line ends around it.
constexpr std::string_view WithoutLineEnds(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.remove_prefix(1);
  return line;
}

struct DownloadOutcome {
  OutcomeKind kind = OutcomeKind::CannotOpen;
  // The block being sent (or acknowledged) when the job ended, counted from 0 without the
  // wrap of the number on the wire; after a pass, the closing empty block's.
  std::uint64_t block = 0;
  std::optional<unsigned> chip_revision;  // the last one the device reported
  std::uint64_t bytes_acknowledged = 0;
  std::uint64_t bytes_to_send = 0;  // the image's size; 256 for a configuration block
  // The Status line of the step that failed, without its line ends; empty when the step
  // writes none (running out of handshake attempts, a stop).
  std::string failing_line;
  bool device_removed = false;  // the device went away during the job

  bool passed() const { return kind == OutcomeKind::Passed; }
  // The failing step's line, or the kind's own reason, led by the removal of the device when it
  // went away during the job; empty after a pass.
  std::string Reason() const;
};

}  // namespace brindle
