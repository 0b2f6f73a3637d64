/*
 * Turns the outcome of a finished download into the flat record that the history stores.
 * MakeHistoryRecord draws the pieces together: it copies the device, image and origin facts,
 * passes both times through UtcText, and takes from NewRecordId the key by which a record sent
 * twice can be recognised. The functions share no state, and LocalHostName stands apart from the
 * rest, offering a name for the station.
 */
#include "history/history_record.h"

#include <limits.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "engine/brindleiap_version.h"
#include "engine/download_outcome.h"

namespace brindle::history {

std::string NewRecordId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // OpenSSL's generator failing is rare; the kernel's is the fallback.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // The upper four bits become 4 and the lower four stay random: 0xAB turns into 0x4B, so the
  // third group of the text starts with "4".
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

std::string UtcText(std::chrono::system_clock::time_point time) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // 1500 ms after the epoch splits into second 1 and remainder 500, giving
  // "1970-01-01T00:00:01.500Z"; padding to three digits keeps the width fixed.
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis % 1000));
  return text;
}

std::string LocalHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even if a long one is
  // cut.
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

HistoryRecord MakeHistoryRecord(const line::DeviceOutcome& outcome, const line::ImageFacts& image,
                                const RecordOrigin& origin) {
  const InventoryDevice& device = outcome.device;
  const DownloadOutcome& download = outcome.download;
  char vid_pid[16];
  std::snprintf(vid_pid, sizeof vid_pid, "%04X:%04X", device.vendor_id, device.product_id);
  HistoryRecord record;
  record.record_id = NewRecordId();
  record.started_at = UtcText(outcome.started);
  record.ended_at = UtcText(outcome.ended);
  record.station = origin.station;
  record.front_end = origin.front_end;
  record.tool_version = kVersion;
  record.device_node = device.node;
  record.serial = device.serial;
  record.port = device.port;
  record.vid_pid = vid_pid;
  record.image_path = image.path.string();
  record.image_size = static_cast<std::int64_t>(image.size);
  record.image_type = image.type;
  record.image_sha256 = image.sha256;
  // Stays unset, not 0, when the download reports no revision.
  if (download.chip_revision) record.chip_revision = static_cast<int>(*download.chip_revision);
  record.result = std::string(outcome.ResultName());
  record.outcome_kind = std::string(KindName(download.kind));
  record.block = download.block;
  record.last_error = outcome.LastError();
  record.bytes_acknowledged = static_cast<std::int64_t>(download.bytes_acknowledged);
  return record;
}

}  // namespace brindle::history
