// --json: standard output carries JSON Lines only, one event object per line, each with an
// "event" key. The schema is in the README ("Production line") and in --help.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "line/line_events.h"

namespace brindle::cli {

using line::DeviceOutcome;
using line::ImageFacts;
using line::ProductionReporter;
using line::Tally;

// Writes one whole line per event, from any thread.
class JsonLines {
 public:
  explicit JsonLines(std::FILE* out) : out_(out) {}
  void Write(const nlohmann::ordered_json& event);
  // Whether every line reached the stream so far.
  bool ok() const;

 private:
  std::FILE* out_;
  mutable std::mutex mutex_;
  bool failed_ = false;
};

// found, status, progress, result and summary events.
class JsonReporter final : public ProductionReporter {
 public:
  // Who ran the downloads and for which work order, as the records keep them.
  struct Marks {
    std::string operator_name;
    std::string work_order;
  };
  JsonReporter(JsonLines& lines, ImageFacts image, Marks marks)
      : lines_(lines), image_(std::move(image)), marks_(std::move(marks)) {}

  void Found(const InventoryDevice& device) override;
  void Busy(const InventoryDevice& device) override;
  void Status(const InventoryDevice& device, std::string_view text,
              const std::vector<std::string>& lines) override;
  void Progress(const InventoryDevice& device, std::int64_t bytes, std::int64_t total) override;
  void Result(const DeviceOutcome& outcome) override;
  void Counts(const Tally&) override {}
  void Notice(std::string_view) override {}
  void Summary(const std::vector<DeviceOutcome>& outcomes, int records_lost) override;

 private:
  JsonLines& lines_;
  const ImageFacts image_;
  const Marks marks_;
};

// The summary of `outcomes`, with the records the log could not keep.
nlohmann::ordered_json SummaryEvent(const std::vector<DeviceOutcome>& outcomes, int records_lost);

// An input refusal (exit code 2), as the one event of a run that touched no device.
nlohmann::ordered_json ErrorEvent(const std::string& message, std::string_view kind = {});

}  // namespace brindle::cli
