// Records a closing program could not put in the history, kept beside it in files of their
// own ("history.sqlite3.pending-<id>.jsonl") until a writer takes them in. Readers count
// them in their answers without taking them in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "records/download_record.h"

namespace brindle::records {

struct SetAsideFile {
  std::filesystem::path file;
  std::vector<DownloadRecord> local_only;  // kept here only
  std::vector<DownloadRecord> for_server;  // waiting for the server too
  std::string error;                       // why it cannot be read; nothing read then
};

// Writes `records` into a new file beside the history at `history_path`, made durable;
// `file` gets its name, or why it could not be written. `for_server` marks them as waiting
// for the server.
bool SetAside(const std::string& history_path, const std::vector<DownloadRecord>& records,
              bool for_server, std::string* file);

// Every set-aside file of the history at `history_path`, read as it is.
std::vector<SetAsideFile> ReadSetAside(const std::string& history_path);

}  // namespace brindle::records
