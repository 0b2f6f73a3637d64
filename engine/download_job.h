// One download: handshake, 1024-byte blocks each acknowledged, an empty closing block.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/config_block.h"
#include "engine/device_link.h"
#include "engine/download_outcome.h"
#include "engine/image_source.h"
#include "engine/job_sinks.h"
#include "engine/report_protocol.h"

// MinGW's GCC takes `printf` for Microsoft's format, which knows no %zu; the Windows build
// uses the C99 printf of MinGW's own runtime (__USE_MINGW_ANSI_STDIO), which is gnu_printf.
#if defined(__MINGW32__)
#define BRINDLEIAP_PRINTF_FORMAT(text, first) __attribute__((format(gnu_printf, text, first)))
#else
#define BRINDLEIAP_PRINTF_FORMAT(text, first) __attribute__((format(printf, text, first)))
#endif

namespace brindle {

// Handshake attempts in all, shared by failed status reads and not-ready states.
inline constexpr int kMaxHandshakeAttempts = 11;
// Sends of one DNLOAD report, and failed status reads while waiting for its acknowledgement.
inline constexpr int kMaxBlockSends = 4;
inline constexpr int kMaxBlockStatusReadFailures = 4;
inline constexpr std::chrono::milliseconds kRetryPause{1000};
// A device may erase a flash sector (or, before block 0, the whole bank) before it
// acknowledges; mass erase on the parts we know takes up to about 20 s, so 30 s leaves room
// while still ending a wait on a device that has stopped answering sensibly.
inline constexpr std::chrono::seconds kAcknowledgeTimeout{30};

// Decides once between an operator's stop and a job's end: the closing block goes out only if
// no stop came first, and a stop that comes after it is declined, so that a job never ends both
// stopped and passed.
class StopGate {
 public:
  // The operator's stop; false when the job had already committed to its end.
  bool Stop() { return Decide(State::Stopped); }
  // The job, about to send its closing block; false when a stop came first.
  bool Finish() { return Decide(State::Finished); }

 private:
  enum class State { Open, Stopped, Finished };
  bool Decide(State wanted) {
    State expected = State::Open;
    return state_.compare_exchange_strong(expected, wanted) || expected == wanted;
  }
  std::atomic<State> state_{State::Open};
};

struct JobContext {
  ImageSource image;
  DeviceLink& link;
  StatusLog& log;
  ProgressSink& progress;
  ImageChoiceSource& image_choice;
  DebugTrace& trace;
  JobClock& clock;
  // Filled when the choice is the software configuration; the caller may inspect it after.
  ConfigBlock& config_block;
  ImageReadSink* image_read = nullptr;  // sees the bytes read from the image's file
  StopGate* stop_gate = nullptr;        // where a stop can reach the job; none when null
};

class CDownloadJob {
 public:
  explicit CDownloadJob(const JobContext& context) : ctx_(context) {}

  // True when the whole image was sent and acknowledged. Every failure has been logged
  // by the time it returns, except running out of handshake attempts.
  bool Run();

  // How it ended; complete once Run has returned.
  const DownloadOutcome& outcome() const { return outcome_; }

 private:
  class DataSource;

  bool Open(std::optional<DataSource>& source);
  bool Handshake(bool sending_configuration);
  bool SendBlocks(DataSource& source, std::int64_t file_size);
  bool SendBlock(std::uint16_t block_number, std::uint64_t remaining_after);
  bool AwaitAcknowledge(std::uint16_t block_number);
  bool ReadStatus(std::span<std::uint8_t> buffer);
  std::string Log(const char* format, ...) BRINDLEIAP_PRINTF_FORMAT(2, 3);
  // Ends the job as `kind`; `line` is the Status line the failing step wrote, if any.
  bool Fail(OutcomeKind kind, std::string line = {});

  JobContext ctx_;
  DownloadOutcome outcome_;
  OutputReport report_{};
  std::vector<std::uint8_t> status_;
};

}  // namespace brindle
