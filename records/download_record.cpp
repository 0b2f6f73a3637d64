#include "records/download_record.h"

#include <cstdint>
#include <random>

#include "engine/brindleiap_version.h"
#include "engine/download_outcome.h"
#include "engine/hex_id.h"
#include "platform/host.h"
#include "platform/random_bytes.h"
#include "platform/utc_text.h"
#include "platform/utf8_path.h"
#include "records/utf8_text.h"

namespace brindle::records {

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
  std::uint8_t bytes[16];
  if (!platform::FillRandom(bytes)) {
    // The system's generator failing is rare; the standard library's is the fallback.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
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
  record.image_path = platform::Utf8OfPath(image.path);
  record.image_size = static_cast<std::int64_t>(image.size);
  record.image_type = image.type;
  record.image_sha256 = image.sha256;
  record.written_sha256 = image.written_sha256;
  if (download.chip_revision) record.chip_revision = *download.chip_revision;
  record.result = std::string(outcome.ResultName());
  record.outcome_kind = std::string(KindName(download.kind));
  record.block = static_cast<std::int64_t>(download.block);
  record.last_error = outcome.LastError();
  record.bytes_acknowledged = static_cast<std::int64_t>(download.bytes_acknowledged);
  record.seconds = line::RoundedSeconds(outcome.seconds);
  record.operator_name = origin.operator_name;
  record.work_order = origin.work_order;
  MakeTextValid(record);
  return record;
}

}  // namespace brindle::records
