// One finished download as every record of it says it: the traceability log's line, the
// history's columns, the file records are set aside in, and `history --json`. The fields are
// defined once, in kRecordFields; each form takes its keys from there, and keeps the names its
// files and servers already hold.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "line/line_events.h"

namespace brindle::records {

struct DownloadRecord {
  std::string record_id;   // a random (version 4) UUID, lower-case
  std::string started_at;  // UTC, "2026-12-15T07:01:02.345Z"
  std::string ended_at;
  std::string station;    // the station's name: the host name unless one was given
  std::string host;       // the machine that ran the download
  std::string front_end;  // the program: "brindleiap-cli", "brindleiap", "brindleiap --station"
  std::string tool_version;
  std::string device_node;
  std::string serial;
  std::string port;
  std::string vid_pid;  // "7A3E:5C21"
  std::string image_path;
  // The path's own bytes in hex when some were not UTF-8 (image_path then shows them as
  // "\xHH"); empty otherwise.
  std::string image_path_hex;
  std::int64_t image_size = 0;
  std::string image_type;    // "kvm", "bootloader", "config"
  std::string image_sha256;  // lower-case hex
  // What the device received: the image's own digest, or for a configuration the 256-byte
  // block's, built from the text whose digest image_sha256 is.
  std::string written_sha256;
  std::optional<std::int64_t> chip_revision;
  std::string result;        // "pass", "fail", "stopped"
  std::string outcome_kind;  // "passed", "never_ready", ...
  std::int64_t block = 0;
  std::string last_error;
  std::int64_t bytes_acknowledged = 0;
  double seconds = 0;         // the job's own time, to the millisecond
  std::string operator_name;  // who ran the station; empty when not given
  std::string work_order;     // the work order or lot; empty when not given
  // Shown only, counted when the history is read: the record's place (1-based) among the
  // store's records of its serial and image; 1 for a record without a serial.
  std::int64_t attempt = 0;

  bool operator==(const DownloadRecord&) const = default;
};

// Where records come from: the station's name, the program that ran the download, and who
// ran it for which work order.
struct RecordOrigin {
  std::string station{};
  std::string front_end{};
  std::string operator_name{};
  std::string work_order{};
};

using RecordMember =
    std::variant<std::string DownloadRecord::*, std::int64_t DownloadRecord::*,
                 std::optional<std::int64_t> DownloadRecord::*, double DownloadRecord::*>;

// One field and its name in each form; an empty name leaves the field out of that form.
struct RecordField {
  std::string_view column;  // the stores' column, and the key of a set-aside record
  std::string_view shown;   // `history --json`
  std::string_view logged;  // the traceability log
  RecordMember member;
  // PostgreSQL: the type a text parameter is cast to, and how the column is read back as the
  // SQLite store keeps it.
  std::string_view server_cast{};
  std::string_view server_select{};
  // Added after the first version: a set-aside record from before may lack it, and a file
  // read without migrating it may lack its column.
  bool added_later = false;
};

extern const std::array<RecordField, 27> kRecordFields;

// The forms a record is written in.
enum class RecordForm { Stored, Shown, Logged };

// "record_id, started_at, ...": the stored columns in table order.
const std::string& StoredColumnList();
// How many fields are stored.
int StoredColumnCount();

// The record as a JSON object of the form's keys, in table order; a missing chip revision is
// null.
nlohmann::ordered_json RecordJson(const DownloadRecord& record, RecordForm form);
// A record from a JSON object of the form's keys; throws nlohmann::json::exception when one
// is missing (other than a field added later) or of the wrong type.
DownloadRecord RecordOfJson(const nlohmann::json& json, RecordForm form);

// Where records are kept for good (the history); Keep must return at once.
class RecordKeeper {
 public:
  virtual ~RecordKeeper() = default;
  virtual void Keep(DownloadRecord record) = 0;
  // Ends the keeping; how many records could be kept nowhere and make the run fail.
  virtual int Finish() { return 0; }
};

// The record of a finished download, with a fresh record id; its text is valid UTF-8.
DownloadRecord MakeDownloadRecord(const line::DeviceOutcome& outcome, const line::ImageFacts& image,
                                  const RecordOrigin& origin);

// A new random UUID (version 4), "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewRecordId();

}  // namespace brindle::records
