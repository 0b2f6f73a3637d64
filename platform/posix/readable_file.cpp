/*
 * Opens, identifies and reads regular files through descriptors. Open judges the type from the
 * descriptor it already holds, not from the path, so the file checked is the file read. StampOf
 * makes the stamps for paths, open files and the descriptor scan alike, so they can be compared. A
 * ReadableFile owns its descriptor; a move leaves -1 behind, which the destructor skips.
 */
#include "platform/readable_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace brindle::platform {

namespace {

// Seconds and nanoseconds become one number: 2 s and 5 ns give 2'000'000'005.
FileStamp StampOf(const struct stat& info) {
  return {.device = static_cast<std::uint64_t>(info.st_dev),
          .inode = static_cast<std::uint64_t>(info.st_ino),
          .size = static_cast<std::int64_t>(info.st_size),
          .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                         info.st_mtim.tv_nsec};
}

}  // namespace

std::optional<PathInfo> LookAt(const std::filesystem::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  const FileType type = S_ISREG(info.st_mode)   ? FileType::Regular
                        : S_ISDIR(info.st_mode) ? FileType::Directory
                                                : FileType::Other;
  return PathInfo{.stamp = StampOf(info), .type = type};
}

std::optional<std::uint64_t> NamesLeftOfOpenFile(const FileStamp& file) {
  // A removed file has no path to look at: its link count is read through one of this
  // process's own descriptors of it.
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  std::optional<std::uint64_t> names;
  while (const dirent* entry = readdir(listing)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are no numbers, and the descriptor that opendir itself holds.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(listing)) continue;
    struct stat info {};
    // Another thread may have closed this descriptor since it was listed; fstat then fails and the
    // scan goes on.
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (!StampOf(info).SameFile(file)) continue;
    // The link count belongs to the inode, so the first matching descriptor is as good as a later
    // one.
    names = static_cast<std::uint64_t>(info.st_nlink);
    break;
  }
  closedir(listing);
  return names;
}

std::optional<ReadableFile> ReadableFile::Open(const std::filesystem::path& path, int* error) {
  // Non-blocking, so that a FIFO is refused instead of waiting for a writer; for a regular
  // file the flag changes nothing.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    *error = errno;
    close(fd);
    return std::nullopt;
  }
  // A directory opens on Linux, and would read as an empty file.
  if (!S_ISREG(info.st_mode)) {
    *error = S_ISDIR(info.st_mode) ? EISDIR : kNotRegularFile;
    close(fd);
    return std::nullopt;
  }
  return ReadableFile(fd, StampOf(info));
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      opened_(other.opened_),
      last_error_(other.last_error_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak.
    if (handle_ >= 0) close(handle_);
    handle_ = std::exchange(other.handle_, -1);
    opened_ = other.opened_;
    last_error_ = other.last_error_;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (handle_ >= 0) close(handle_);
}

// Starts again when a signal interrupts it before a byte arrives. A short count is returned as it
// is, so a caller wanting more must loop. An empty `out` also gives 0, which looks like the end of
// the file.
std::ptrdiff_t ReadableFile::Read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = read(handle_, out.data(), out.size());
    if (n >= 0) return n;
    if (errno != EINTR) {
      last_error_ = errno;
      return -1;
    }
  }
}

bool ReadableFile::Seek(std::uint64_t offset) {
  if (lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    last_error_ = errno;
    return false;
  }
  return true;
}

// Asks the descriptor, not the path, so it still answers for the opened file after that was
// renamed or removed.
std::optional<FileStamp> ReadableFile::Now() const {
  struct stat info {};
  if (fstat(handle_, &info) != 0) return std::nullopt;
  return StampOf(info);
}

}  // namespace brindle::platform
