// What the download job reports to and asks from whoever runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace brindle {

// The Status pane as an append-only text sink. Text arrives unchanged with its own "\r\n".
class StatusLog {
 public:
  virtual ~StatusLog() = default;
  virtual void Append(std::string_view text) = 0;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // The bar: its range spans the image file's size, also for a configuration text.
  virtual void SetRange(std::int64_t upper) = 0;  // range is 0 .. upper
  virtual void SetPosition(std::int64_t position) = 0;
  // The bytes the device has acknowledged out of those it is sent (256 for a configuration
  // block), for whoever counts bytes rather than draws the bar.
  virtual void Acknowledged(std::uint64_t /*bytes*/, std::uint64_t /*total*/) {}
};

// Where the current radio index comes from (read at the start and before every handshake
// attempt). Answers kRadioNone when nothing is selected.
class ImageChoiceSource {
 public:
  virtual ~ImageChoiceSource() = default;
  virtual int RadioIndex() = 0;
};

// A choice that stays as it was given, as on the command line.
class FixedImageChoice final : public ImageChoiceSource {
 public:
  explicit FixedImageChoice(int index) : index_(index) {}
  int RadioIndex() override { return index_; }

 private:
  int index_;
};

// Debug trace lines, not shown to the operator.
class DebugTrace {
 public:
  virtual ~DebugTrace() = default;
  virtual void Trace(std::string_view text) = 0;
};

// Pauses and the time limits measured against them; tests replace it so that the
// 1000 ms paths run instantly.
class JobClock {
 public:
  virtual ~JobClock() = default;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;
};

}  // namespace brindle
