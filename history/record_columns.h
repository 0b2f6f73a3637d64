// The columns of a download record, in the one order both stores write and read them.
#pragma once

namespace brindle::history {

inline constexpr const char* kRecordColumns =
    "record_id, started_at, ended_at, station, front_end, tool_version, device_node, serial, "
    "port, vid_pid, image_path, image_size, image_type, image_sha256, chip_revision, result, "
    "outcome_kind, block, last_error, bytes_acknowledged";
inline constexpr int kRecordColumnCount = 20;

}  // namespace brindle::history
