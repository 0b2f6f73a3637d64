#include "platform/appending_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brindle::platform {

namespace {

std::string ErrnoText(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// Opens for appending (and reading the last byte). Non-blocking, so that a FIFO without a
// reader is refused instead of waiting for one; only a regular file can keep records.
int OpenForAppend(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    // A FIFO without a reader answers ENXIO to a non-blocking open.
    *error = errno == ENXIO ? path + ": not a regular file" : ErrnoText(path, errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *error = path + ": not a regular file";
    return -1;
  }
  return fd;
}

bool EndsTorn(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size == 0) return false;
  char last = '\n';
  return pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n';
}

// Writes all of `text` with one write(): a second one would let another writer's record in
// between, so a short write is an error.
bool WriteOnce(int fd, std::string_view text, const std::string& path, std::string* error) {
  ssize_t written = 0;
  do {
    written = write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(text.size())) return true;
  *error = written < 0 ? ErrnoText(path, errno)
                       : path + ": short write, " + std::to_string(written) + " of " +
                             std::to_string(text.size()) + " bytes";
  return false;
}

bool Sync(int fd, const std::string& path, std::string* error) {
  if (fsync(fd) == 0) return true;
  *error = path + ": fsync: " + std::strerror(errno);
  return false;
}

}  // namespace

std::unique_ptr<AppendingFile> AppendingFile::Open(const std::string& path, std::string* error) {
  const int fd = OpenForAppend(path, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<AppendingFile>(new AppendingFile(fd, path));
}

AppendingFile::~AppendingFile() {
  close(handle_);
}

bool AppendingFile::AppendRecord(std::string_view record, std::string* error) {
  // Writers take turns on the file, so that the last byte read below is not half of another
  // process's record still being copied in.
  while (flock(handle_, LOCK_EX) != 0 && errno == EINTR) {
  }
  // A line torn by an earlier writer's crash must not swallow this record.
  std::string text;
  if (EndsTorn(handle_)) text = "\n";
  text += record;
  const bool written = WriteOnce(handle_, text, path_, error);
  flock(handle_, LOCK_UN);
  return written && Sync(handle_, path_, error);
}

bool AppendingFile::NamedByPath() const {
  struct stat open_file {};
  struct stat named {};
  return fstat(handle_, &open_file) == 0 && stat(path_.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

bool WriteNewFile(const std::string& path, std::string_view text, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = ErrnoText(path, errno);
    return false;
  }
  const bool kept = WriteOnce(fd, text, path, error) && Sync(fd, path, error);
  close(fd);
  if (!kept) unlink(path.c_str());
  return kept;
}

}  // namespace brindle::platform
