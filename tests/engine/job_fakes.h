// Sinks and a clock that remember what the job did, for asserting on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/device_link.h"
#include "engine/job_sinks.h"
#include "engine/report_protocol.h"

namespace brindle::testing {

class StringLog final : public StatusLog {
 public:
  void Append(std::string_view text) override { text_ += text; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class RecordingProgress final : public ProgressSink {
 public:
  void SetRange(std::int64_t upper) override { ranges.push_back(upper); }
  void SetPosition(std::int64_t position) override { positions.push_back(position); }
  std::vector<std::int64_t> ranges;
  std::vector<std::int64_t> positions;
};

class RecordingTrace final : public DebugTrace {
 public:
  void Trace(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

// Answers the scripted radio indices in turn, then keeps answering the last one.
class ScriptedChoice final : public ImageChoiceSource {
 public:
  explicit ScriptedChoice(std::vector<int> indices) : indices_(std::move(indices)) {}
  int RadioIndex() override {
    const int index = indices_[std::min(next_, indices_.size() - 1)];
    ++next_;
    return index;
  }

 private:
  std::vector<int> indices_;
  std::size_t next_ = 0;
};

// Time moves only when the job sleeps, or by `step` on every look at the clock.
class FakeClock final : public JobClock {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }
  std::chrono::steady_clock::time_point Now() override {
    now_ += step;
    return now_;
  }
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::milliseconds step{0};

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Passes reports on to another link, letting a test see or change what goes by.
class InterceptingLink final : public DeviceLink {
 public:
  explicit InterceptingLink(DeviceLink& inner) : inner_(inner) {}

  bool SendOutputReport(std::span<const std::uint8_t> report) override {
    if (on_send) on_send(report);
    return inner_.SendOutputReport(report);
  }
  bool ReadInputReport(std::span<std::uint8_t> buffer) override {
    read_sizes.push_back(buffer.size());
    return inner_.ReadInputReport(buffer);
  }
  std::optional<std::uint16_t> InputReportLength() override { return input_report_length; }

  std::function<void(std::span<const std::uint8_t>)> on_send;
  std::optional<std::uint16_t> input_report_length = kStatusReportSize;
  std::vector<std::size_t> read_sizes;

 private:
  DeviceLink& inner_;
};

}  // namespace brindle::testing
