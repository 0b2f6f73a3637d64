#include "records/download_record.h"

#include <openssl/rand.h>

#include <random>

#include "engine/brindleiap_version.h"
#include "engine/download_outcome.h"
#include "engine/hex_id.h"
#include "platform/host.h"
#include "platform/utc_text.h"
#include "records/utf8_text.h"

namespace brindle::records {

namespace {

using R = DownloadRecord;

}  // namespace

// The log's keys are those of its first version; the history's are its columns, and
// `history --json` speaks the log's words where they differ.
const std::array<RecordField, 23> kRecordFields = {{
    {"record_id", "record_id", "record_id", &R::record_id, "::uuid", "record_id::text"},
    {"started_at", "started_at", "", &R::started_at, "::timestamptz",
     "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"},
    {"ended_at", "ended_at", "time", &R::ended_at, "::timestamptz",
     "to_char(ended_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"},
    {"station", "station", "", &R::station},
    {"", "", "host", &R::host},
    {"front_end", "front_end", "tool", &R::front_end},
    {"tool_version", "tool_version", "version", &R::tool_version},
    {"device_node", "device", "device", &R::device_node},
    {"serial", "serial", "serial", &R::serial},
    {"port", "port", "port", &R::port},
    {"vid_pid", "vid_pid", "vid_pid", &R::vid_pid},
    {"image_path", "image", "image", &R::image_path},
    {"image_path_hex", "image_hex", "image_hex", &R::image_path_hex, "", "", true},
    {"image_size", "image_size", "image_size", &R::image_size, "::bigint"},
    {"image_type", "type", "type", &R::image_type},
    {"image_sha256", "sha256", "sha256", &R::image_sha256},
    {"chip_revision", "chip_revision", "chip_revision", &R::chip_revision, "::integer"},
    {"result", "result", "result", &R::result},
    {"outcome_kind", "kind", "kind", &R::outcome_kind},
    {"block", "block", "block", &R::block, "::integer"},
    {"last_error", "last_error", "last_error", &R::last_error},
    {"bytes_acknowledged", "bytes", "bytes", &R::bytes_acknowledged, "::bigint"},
    {"", "", "seconds", &R::seconds},
}};

namespace {

std::string_view KeyOf(const RecordField& field, RecordForm form) {
  switch (form) {
    case RecordForm::Stored:
      return field.column;
    case RecordForm::Shown:
      return field.shown;
    case RecordForm::Logged:
      return field.logged;
  }
  return {};
}

}  // namespace

const std::string& StoredColumnList() {
  static const std::string list = [] {
    std::string text;
    for (const auto& field : kRecordFields) {
      if (field.column.empty()) continue;
      if (!text.empty()) text += ", ";
      text += field.column;
    }
    return text;
  }();
  return list;
}

int StoredColumnCount() {
  int count = 0;
  for (const auto& field : kRecordFields) count += field.column.empty() ? 0 : 1;
  return count;
}

nlohmann::ordered_json RecordJson(const DownloadRecord& record, RecordForm form) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& field : kRecordFields) {
    const std::string_view key = KeyOf(field, form);
    if (key.empty()) continue;
    auto& value = json[std::string(key)];
    std::visit(
        [&](auto member) {
          const auto& held = record.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::optional<std::int64_t>>) {
            if (held) value = *held;
          } else {
            value = held;
          }
        },
        field.member);
  }
  return json;
}

DownloadRecord RecordOfJson(const nlohmann::json& json, RecordForm form) {
  DownloadRecord record;
  for (const auto& field : kRecordFields) {
    const std::string_view key = KeyOf(field, form);
    if (key.empty() || (field.added_later && !json.contains(std::string(key)))) continue;
    const auto& value = json.at(std::string(key));
    std::visit(
        [&](auto member) {
          auto& held = record.*member;
          using Held = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, std::optional<std::int64_t>>) {
            if (!value.is_null()) held = value.get<std::int64_t>();
          } else {
            held = value.get<Held>();
          }
        },
        field.member);
  }
  return record;
}

namespace {

// File names, device strings and a station name given on the command line need not be UTF-8,
// and a server refuses text that is not: each field is made valid once, here. The image
// path's own bytes are kept beside it, since a file must be found again by them.
void MakeTextValid(DownloadRecord& record) {
  for (const auto& field : kRecordFields) {
    const auto* text = std::get_if<std::string DownloadRecord::*>(&field.member);
    if (text == nullptr) continue;
    std::string& value = record.**text;
    bool changed = false;
    std::string valid = ValidUtf8(value, &changed);
    if (!changed) continue;
    if (*text == &DownloadRecord::image_path) record.image_path_hex = HexOfBytes(value);
    value = std::move(valid);
  }
}

}  // namespace

std::string NewRecordId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator failing is rare; the kernel's is the fallback.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string text;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

DownloadRecord MakeDownloadRecord(const line::DeviceOutcome& outcome, const line::ImageFacts& image,
                                  const RecordOrigin& origin) {
  const InventoryDevice& device = outcome.device;
  const DownloadOutcome& download = outcome.download;
  DownloadRecord record;
  record.record_id = NewRecordId();
  record.started_at = platform::UtcText(outcome.started);
  record.ended_at = platform::UtcText(outcome.ended);
  record.host = platform::HostName();
  record.station = origin.station.empty() ? record.host : origin.station;
  record.front_end = origin.front_end;
  record.tool_version = kVersion;
  record.device_node = device.node;
  record.serial = device.serial;
  record.port = device.port;
  record.vid_pid = VidPidText(device.vendor_id, device.product_id);
  record.image_path = image.path.string();
  record.image_size = static_cast<std::int64_t>(image.size);
  record.image_type = image.type;
  record.image_sha256 = image.sha256;
  if (download.chip_revision) record.chip_revision = *download.chip_revision;
  record.result = std::string(outcome.ResultName());
  record.outcome_kind = std::string(KindName(download.kind));
  record.block = static_cast<std::int64_t>(download.block);
  record.last_error = outcome.LastError();
  record.bytes_acknowledged = static_cast<std::int64_t>(download.bytes_acknowledged);
  record.seconds = line::RoundedSeconds(outcome.seconds);
  MakeTextValid(record);
  return record;
}

}  // namespace brindle::records
