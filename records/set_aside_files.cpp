/*
 * Stores download records as JSON lines in files beside the history and reads them back. SetAside
 * writes one file per call, named after its first record's id, with the server mark on each line.
 * ReadSetAside finds those files by name prefix, and ReadOne splits their records by that mark.
 */
#include "records/set_aside_files.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/appending_file.h"
#include "platform/utf8_path.h"

namespace brindle::records {

namespace {

// The set-aside files of the history at `path`: "history.sqlite3.pending-UUID.jsonl".
std::string SetAsidePrefix(const std::string& path) {
  // Only the file name counts, since it is matched against folder entries: "/data/history.sqlite3"
  // gives "history.sqlite3.pending-".
  return platform::Utf8OfPath(platform::PathOfUtf8(path).filename()) + ".pending-";
}

SetAsideFile ReadOne(const std::filesystem::path& file) {
  SetAsideFile read{.file = file, .local_only = {}, .for_server = {}, .error = {}};
  std::ifstream in(file);
  try {
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const auto json = nlohmann::json::parse(line);
      // at() throws when the mark is missing, so such a line ends in the catch below like
      // malformed JSON.
      auto& into = json.at("for_server").get<bool>() ? read.for_server : read.local_only;
      into.push_back(RecordOfJson(json, RecordForm::Stored));
    }
  } catch (const nlohmann::json::exception& e) {
    // Starts over, dropping what was already read: a bad third line discards the two good ones
    // before it, so a file is never half taken.
    read = SetAsideFile{.file = file, .local_only = {}, .for_server = {}, .error = e.what()};
  }
  return read;
}

}  // namespace

// `records` must not be empty, because the first one names the file.
bool SetAside(const std::string& history_path, const std::vector<DownloadRecord>& records,
              bool for_server, std::string* file) {
  *file = history_path + ".pending-" + records.front().record_id + ".jsonl";
  std::string text;
  for (const auto& record : records) {
    nlohmann::ordered_json line = RecordJson(record, RecordForm::Stored);
    line["for_server"] = for_server;
    text += line.dump() + "\n";
  }
  // Written whole under a name no other process uses, then made durable.
  std::string error;
  if (platform::WriteNewFile(*file, text, &error)) return true;
  *file = "cannot write " + error;
  return false;
}

std::vector<SetAsideFile> ReadSetAside(const std::string& history_path) {
  const std::filesystem::path path = platform::PathOfUtf8(history_path);
  // A bare "history.sqlite3" has no parent path, and an empty path cannot be listed.
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = SetAsidePrefix(history_path);
  std::vector<SetAsideFile> files;
  std::error_code listing;
  for (const auto& entry : std::filesystem::directory_iterator(folder, listing)) {
    const std::string name = platform::Utf8OfPath(entry.path().filename());
    if (name.starts_with(prefix) && name.ends_with(".jsonl")) {
      files.push_back(ReadOne(entry.path()));
    }
  }
  return files;
}

}  // namespace brindle::records
