// One finished download as the history keeps it: who, where, which image, how it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "line/line_events.h"

namespace brindle::history {

struct HistoryRecord {
  std::string record_id;   // a random (version 4) UUID, lower-case
  std::string started_at;  // UTC, "2026-12-15T07:01:02.345Z"
  std::string ended_at;
  std::string station;
  std::string front_end;  // "brindleiap-cli", "brindleiap"
  std::string tool_version;
  std::string device_node;
  std::string serial;
  std::string port;
  std::string vid_pid;  // "7A3E:5C21"
  std::string image_path;
  std::int64_t image_size = 0;
  std::string image_type;    // "kvm", "bootloader", "config"
  std::string image_sha256;  // lower-case hex
  std::optional<int> chip_revision;
  std::string result;        // "pass", "fail", "stopped"
  std::string outcome_kind;  // "passed", "never_ready", ...
  int block = 0;
  std::string last_error;
  std::int64_t bytes_acknowledged = 0;

  bool operator==(const HistoryRecord&) const = default;
};

// Where the records come from: the station's name and the program that ran the download.
struct RecordOrigin {
  std::string station{};
  std::string front_end{};
};

// The history's record of a finished download, with a fresh record id.
HistoryRecord MakeHistoryRecord(const line::DeviceOutcome& outcome, const line::ImageFacts& image,
                                const RecordOrigin& origin);

// A new random UUID (version 4), "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewRecordId();

// "2026-12-15T07:01:02.345Z": fixed width, so that text order is time order.
std::string UtcText(std::chrono::system_clock::time_point time);

// This machine's host name: the station's name unless one is given.
std::string LocalHostName();

}  // namespace brindle::history
