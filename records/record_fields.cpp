/*
 * Maps the members of DownloadRecord to their names in three forms (stored, shown, logged) through
 * one table, and turns records into JSON and back by walking it. An empty name leaves the field
 * out of that form, so a value without a key there does not survive a round trip. The column list
 * and the column count come from the same table, whose row order also sets the order of columns
 * and of written keys.
 */
#include "records/download_record.h"

namespace brindle::records {

namespace {

using R = DownloadRecord;

}  // namespace

// The log's keys are those of its first version; the history's are its columns, and
// `history --json` speaks the log's words where they differ.
const std::array<RecordField, 27> kRecordFields = {{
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
    {"", "attempt", "", &R::attempt, "", "", true},
    {"written_sha256", "written_sha256", "written_sha256", &R::written_sha256, "", "", true},
    {"operator_name", "operator", "operator", &R::operator_name, "", "", true},
    {"work_order", "work_order", "work_order", &R::work_order, "", "", true},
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
      // Tests the text, not the row's position, so rows skipped at the start would leave no
      // leading comma.
      if (!text.empty()) text += ", ";
      text += field.column;
    }
    return text;
  }();
  return list;
}

// Skips the same rows as StoredColumnList, so the count matches the names listed there.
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
    // Indexing creates the key with a null value, so an optional number that is unset is written
    // as null, not left out.
    auto& value = json[std::string(key)];
    std::visit(
        [&](auto member) {
          const auto& held = record.*member;
          // `held` is a const reference; without the decay the comparison would never match the
          // optional type.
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
    // A field marked added_later may be missing: a record without "work_order" keeps that member
    // as DownloadRecord initialises it. Any other missing key makes at() below throw.
    if (key.empty() || (field.added_later && !json.contains(std::string(key)))) continue;
    const auto& value = json.at(std::string(key));
    std::visit(
        [&](auto member) {
          auto& held = record.*member;
          using Held = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<Held, std::optional<std::int64_t>>) {
            // Null leaves the optional empty, the reverse of what RecordJson writes for it.
            if (!value.is_null()) held = value.get<std::int64_t>();
          } else {
            // Throws when the JSON type does not fit the member, such as a number where text is
            // held; nothing here catches it, so the caller gets no partly filled record.
            held = value.get<Held>();
          }
        },
        field.member);
  }
  return record;
}

}  // namespace brindle::records
