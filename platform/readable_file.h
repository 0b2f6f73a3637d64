// A file opened for reading, with what it was when opened: which file (its identity) and which
// version of its content, so that a reader can tell whether it changed meanwhile.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brindle::platform {

// The error of a path that is neither a regular file nor a directory (a FIFO, a device): the
// system's own text for this number would name a missing device, so ErrorText words it.
inline constexpr int kNotRegularFile = ENXIO;

// "No such file or directory", or "not a regular file" for kNotRegularFile.
std::string ErrorText(int error);

// An open file as the system names it: a descriptor on POSIX, a HANDLE on Windows.
using SystemHandle = std::intptr_t;

// Which file, and which version of it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch

  bool SameFile(const FileStamp& other) const {
    return device == other.device && inode == other.inode;
  }
  bool SameContent(const FileStamp& other) const {
    return SameFile(other) && size == other.size && modified_ns == other.modified_ns;
  }
};

enum class FileType { Regular, Directory, Other };

// What `path` names now (links followed); nothing when it names nothing that can be looked at.
struct PathInfo {
  FileStamp stamp;
  FileType type = FileType::Other;
};
std::optional<PathInfo> LookAt(const std::filesystem::path& path);

// How many names are left to `file`, which this process holds open (a database, say): 0 when
// every name was removed or renamed over since. Nothing when the system cannot tell, or the
// process holds no such file.
std::optional<std::uint64_t> NamesLeftOfOpenFile(const FileStamp& file);

// The one of `candidates` that is the same file as `file` (links followed), if any.
std::optional<std::filesystem::path> SameFileAmong(
    const FileStamp& file, const std::vector<std::filesystem::path>& candidates);

class ReadableFile {
 public:
  // Opens a regular file for reading. Never waits: a FIFO is refused, not read. Nothing, with
  // `error` an errno value, when it cannot: EISDIR for a directory, kNotRegularFile for
  // anything else that is no regular file.
  static std::optional<ReadableFile> Open(const std::filesystem::path& path, int* error);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  // Up to out.size() bytes from where the last read ended: 0 at the end, -1 on an error
  // (kept in last_error()).
  std::ptrdiff_t Read(std::span<std::uint8_t> out);
  // Everything from here to the end, into `bytes`, sized from the file first so that a large
  // image is never copied on growing; a file that grows meanwhile is read to its new end.
  bool ReadToEnd(std::vector<std::uint8_t>& bytes);
  // Reading goes on from `offset`.
  bool Seek(std::uint64_t offset);

  // The file as it was when opened, and as it is now (nothing when it cannot be asked).
  const FileStamp& opened() const { return opened_; }
  std::optional<FileStamp> Now() const;
  int last_error() const { return last_error_; }

 private:
  ReadableFile(SystemHandle handle, const FileStamp& opened) : handle_(handle), opened_(opened) {}

  SystemHandle handle_ = -1;
  FileStamp opened_;
  int last_error_ = 0;
};

}  // namespace brindle::platform
