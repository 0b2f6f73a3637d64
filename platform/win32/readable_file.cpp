#include "platform/readable_file.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/win32/file_handles.h"
#include "platform/win32/text_conversion.h"

namespace brindle::platform {

namespace win32 {

HANDLE OpenShared(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, flags, nullptr);
}

std::optional<PathInfo> InfoOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  // FILETIME counts 100 ns from 1601; the stamp counts nanoseconds from 1970.
  constexpr std::int64_t kFrom1601To1970 = 116'444'736'000'000'000;
  const auto ticks =
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  FileType type = FileType::Other;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    type = FileType::Directory;
  } else if (GetFileType(file) == FILE_TYPE_DISK) {
    type = FileType::Regular;
  }
  return PathInfo{
      .stamp = {.device = info.dwVolumeSerialNumber,
                .inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
                .size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) |
                                                  info.nFileSizeLow),
                .modified_ns = (ticks - kFrom1601To1970) * 100},
      .type = type};
}

}  // namespace win32

namespace {

// Devices and pipes answer GetFileInformationByHandle too, or fail it; only a disk file is
// regular.
std::optional<PathInfo> InfoOfOpen(HANDLE file) {
  auto info = win32::InfoOf(file);
  if (info && info->type == FileType::Regular && GetFileType(file) != FILE_TYPE_DISK) {
    info->type = FileType::Other;
  }
  return info;
}

bool IsDirectory(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::optional<PathInfo> LookAt(const std::filesystem::path& path) {
  // No access asked: only what the file is. Folders open only with backup semantics.
  const HANDLE file = win32::OpenShared(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  auto info = InfoOfOpen(file);
  CloseHandle(file);
  return info;
}

std::optional<std::uint64_t> NamesLeftOfOpenFile(const FileStamp&) {
  // The database files this is asked about are opened without delete sharing: none of their
  // names can go while they are open.
  return std::nullopt;
}

std::optional<ReadableFile> ReadableFile::Open(const std::filesystem::path& path, int* error) {
  const HANDLE file = win32::OpenShared(path, GENERIC_READ, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    // A folder refuses to open as a file, with "access denied".
    *error = IsDirectory(path) ? EISDIR : win32::ErrnoOf(failure);
    return std::nullopt;
  }
  // NUL, a console or a pipe open as files too, and may not tell their identity.
  const auto info = GetFileType(file) == FILE_TYPE_DISK ? InfoOfOpen(file) : std::nullopt;
  if (!info || info->type != FileType::Regular) {
    *error = info || GetFileType(file) != FILE_TYPE_DISK ? kNotRegularFile
                                                         : win32::ErrnoOf(GetLastError());
    CloseHandle(file);
    return std::nullopt;
  }
  return ReadableFile(win32::Kept(file), info->stamp);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      opened_(other.opened_),
      last_error_(other.last_error_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(win32::HandleOf(handle_));
    handle_ = std::exchange(other.handle_, -1);
    opened_ = other.opened_;
    last_error_ = other.last_error_;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (handle_ != -1) CloseHandle(win32::HandleOf(handle_));
}

std::ptrdiff_t ReadableFile::Read(std::span<std::uint8_t> out) {
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min<std::size_t>(out.size(), INT_MAX));
  if (!ReadFile(win32::HandleOf(handle_), out.data(), wanted, &got, nullptr)) {
    last_error_ = win32::ErrnoOf(GetLastError());
    return -1;
  }
  return static_cast<std::ptrdiff_t>(got);
}

bool ReadableFile::Seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(win32::HandleOf(handle_), to, nullptr, FILE_BEGIN)) {
    last_error_ = win32::ErrnoOf(GetLastError());
    return false;
  }
  return true;
}

std::optional<FileStamp> ReadableFile::Now() const {
  const auto info = win32::InfoOf(win32::HandleOf(handle_));
  if (!info) return std::nullopt;
  return info->stamp;
}

}  // namespace brindle::platform
