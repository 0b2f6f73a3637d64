#include "platform/appending_file.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32/file_handles.h"
#include "platform/win32/text_conversion.h"

namespace brindle::platform {

namespace {

std::string ErrnoText(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

std::string LastErrorText(const std::string& path) {
  return ErrnoText(path, win32::ErrnoOf(GetLastError()));
}

std::filesystem::path PathOf(const std::string& utf8) {
  return win32::Wide(utf8);
}

// Writers take turns on one byte far past any record: Windows' byte-range locks are mandatory,
// so a lock over the records themselves would stop a reader that is not taking turns.
OVERLAPPED TurnByte() {
  OVERLAPPED at{};
  at.OffsetHigh = 0x40000000;
  return at;
}

// Reads the last byte under the lock: a line torn by a crashed writer must not swallow the
// next record.
bool EndsTorn(HANDLE file, LARGE_INTEGER size) {
  if (size.QuadPart == 0) return false;
  OVERLAPPED at{};
  const auto last = static_cast<std::uint64_t>(size.QuadPart - 1);
  at.Offset = static_cast<DWORD>(last);
  at.OffsetHigh = static_cast<DWORD>(last >> 32);
  char byte = '\n';
  DWORD got = 0;
  return ReadFile(file, &byte, 1, &got, &at) && got == 1 && byte != '\n';
}

// Writes all of `text` with one WriteFile at `offset`: a short write is an error.
bool WriteOnce(HANDLE file, std::uint64_t offset, std::string_view text, const std::string& path,
               std::string* error) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, &at)) {
    *error = LastErrorText(path);
    return false;
  }
  if (written == text.size()) return true;
  *error = path + ": short write, " + std::to_string(written) + " of " +
           std::to_string(text.size()) + " bytes";
  return false;
}

bool Sync(HANDLE file, const std::string& path, std::string* error) {
  if (FlushFileBuffers(file)) return true;
  *error = path + ": flush: " + std::strerror(win32::ErrnoOf(GetLastError()));
  return false;
}

}  // namespace

std::unique_ptr<AppendingFile> AppendingFile::Open(const std::string& path, std::string* error) {
  const auto wide = PathOf(path);
  const HANDLE file = win32::OpenShared(wide, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD failure = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    *error = ErrnoText(path, folder ? EISDIR : win32::ErrnoOf(failure));
    return nullptr;
  }
  // NUL, a console or a pipe open as files too; only a file on a disk keeps records.
  const auto info = win32::InfoOf(file);
  if (GetFileType(file) != FILE_TYPE_DISK || !info || info->type != FileType::Regular) {
    CloseHandle(file);
    *error = path + ": not a regular file";
    return nullptr;
  }
  return std::unique_ptr<AppendingFile>(new AppendingFile(win32::Kept(file), path));
}

AppendingFile::~AppendingFile() {
  CloseHandle(win32::HandleOf(handle_));
}

bool AppendingFile::AppendRecord(std::string_view record, std::string* error) {
  const HANDLE file = win32::HandleOf(handle_);
  OVERLAPPED turn = TurnByte();
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn)) {
    *error = path_ + ": lock: " + std::strerror(win32::ErrnoOf(GetLastError()));
    return false;
  }
  // The end is read under the lock: the other writers append only while holding it.
  LARGE_INTEGER size{};
  bool written = GetFileSizeEx(file, &size);
  if (!written) *error = LastErrorText(path_);
  if (written) {
    std::string text;
    if (EndsTorn(file, size)) text = "\n";
    text += record;
    written = WriteOnce(file, static_cast<std::uint64_t>(size.QuadPart), text, path_, error);
  }
  UnlockFileEx(file, 0, 1, 0, &turn);
  return written && Sync(file, path_, error);
}

bool AppendingFile::NamedByPath() const {
  const auto open_file = win32::InfoOf(win32::HandleOf(handle_));
  const auto named = LookAt(PathOf(path_));
  return open_file && named && open_file->stamp.SameFile(named->stamp);
}

bool WriteNewFile(const std::string& path, std::string_view text, std::string* error) {
  const auto wide = PathOf(path);
  const HANDLE file = win32::OpenShared(wide, GENERIC_WRITE, CREATE_NEW);
  if (file == INVALID_HANDLE_VALUE) {
    *error = LastErrorText(path);
    return false;
  }
  const bool kept = WriteOnce(file, 0, text, path, error) && Sync(file, path, error);
  CloseHandle(file);
  if (!kept) DeleteFileW(wide.c_str());
  return kept;
}

}  // namespace brindle::platform
