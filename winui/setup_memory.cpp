/*
 * Keeps one path in a small file between runs. ChooseDirectory picks a folder by trying to create
 * a file there, and an object built on a folder then reads or replaces the file in it. Write goes
 * through Encode and Read through Decode, so the two must agree on the leading mark that tells
 * UTF-8 from the system code page. Failures come back as an empty value or false, not as messages.
 */
#include "winui/setup_memory.h"

#include <windows.h>

#include <system_error>

#include "engine/setup_file.h"

namespace winui {

namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
// A remembered path is never longer than the longest wide path and its CR LF, in UTF-8.
constexpr DWORD kMaxFileBytes = 32767 * 3 + 2 + 3;

std::wstring Decoded(UINT code_page, std::string_view bytes) {
  if (bytes.empty()) return {};
  // The first call only measures, the second fills. The length is passed explicitly, so no
  // terminating null is counted or written.
  const int size =
      MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(code_page, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(),
                      size);
  return wide;
}

// The bytes of `text` in `code_page`; nothing when a character has no exact spelling there.
std::optional<std::string> Encoded(UINT code_page, const std::wstring& text) {
  if (text.empty()) return std::string();
  const bool utf8 = code_page == CP_UTF8;
  BOOL lossy = FALSE;
  // Without this flag Windows may swap in a similar-looking character and not report it as lossy,
  // and the path read back would name another file. For UTF-8 the call demands zero flags and a
  // null lossy pointer.
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const int size = WideCharToMultiByte(code_page, flags, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, utf8 ? nullptr : &lossy);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, flags, text.data(), static_cast<int>(text.size()), bytes.data(),
                      size, nullptr, utf8 ? nullptr : &lossy);
  if (lossy) return std::nullopt;
  return bytes;
}

bool CanCreateFileIn(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / L"setup.dat.probe";
  // CREATE_NEW never touches an existing file, and the probe vanishes when its handle closes.
  HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::filesystem::path LocalAppDataFolder() {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH);
  // Zero means unset or empty. When the buffer is too small the call returns the size needed,
  // which is at least MAX_PATH, and the buffer is not usable.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::filesystem::path(buffer) / L"BrindleIAP";
}

}  // namespace

std::filesystem::path SetupMemory::ProgramFolder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A truncated name returns the full buffer size, so only a smaller length proves the name
    // whole. Otherwise the buffer doubles, 260 to 520 and so on.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::path(buffer).parent_path();
}

std::filesystem::path SetupMemory::ChooseDirectory(const std::filesystem::path& program_folder) {
  if (!program_folder.empty() && CanCreateFileIn(program_folder)) return program_folder;
  const std::filesystem::path fallback = LocalAppDataFolder();
  // With no fallback either, the program folder is returned although the probe failed; Write then
  // reports the failure.
  return fallback.empty() ? program_folder : fallback;
}

std::filesystem::path SetupMemory::file_path() const {
  return directory_ /
         std::wstring(brindle::setup_file::kFileName.begin(), brindle::setup_file::kFileName.end());
}

std::string SetupMemory::Encode(const std::wstring& path) {
  if (std::optional<std::string> system = Encoded(CP_ACP, path)) {
    // A path whose system spelling happens to begin like the mark would read back as UTF-8.
    if (!system->starts_with(kUtf8Mark)) return brindle::setup_file::Content(*system);
  }
  // The dereference holds because the lossy flag is never set for UTF-8, so Encoded returns a
  // value.
  return std::string(kUtf8Mark) + brindle::setup_file::Content(*Encoded(CP_UTF8, path));
}

std::wstring SetupMemory::Decode(const std::string& content) {
  if (content.starts_with(kUtf8Mark)) {
    return Decoded(CP_UTF8, brindle::setup_file::ParseContent(std::string_view(content).substr(3)));
  }
  return Decoded(CP_ACP, brindle::setup_file::ParseContent(content));
}

std::optional<std::wstring> SetupMemory::Read() const {
  HANDLE file = CreateFileW(file_path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  std::optional<std::wstring> path;
  // Checked before allocating: a file above 98306 bytes (32767 * 3 + 5) counts as unreadable.
  if (GetFileSizeEx(file, &size) && size.QuadPart <= kMaxFileBytes) {
    std::string content(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    // An empty file skips the read, leaves the count at 0 and is still decoded, so it differs from
    // a missing one.
    if (content.empty() ||
        ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &read, nullptr)) {
      content.resize(read);
      path = Decode(content);
    }
  }
  CloseHandle(file);
  return path;
}

bool SetupMemory::Write(const std::wstring& path) const {
  std::error_code error;
  // The error is ignored here, because a folder that could not be made shows up as a failed
  // CreateFileW below.
  std::filesystem::create_directories(directory_, error);
  const std::string content = Encode(path);
  const std::filesystem::path final_path = file_path();
  // Same folder as the final file, so the rename stays on one volume.
  std::filesystem::path temporary = final_path;
  temporary += L".new";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // Flushed before the rename, so the new name does not point at data still waiting in the cache.
  const bool complete =
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size() && FlushFileBuffers(file);
  CloseHandle(file);
  // Renamed over the old file only when whole: a crash or a full disk midway keeps the last
  // path that was written whole.
  if (complete && MoveFileExW(temporary.c_str(), final_path.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  // Reached after an incomplete write or a failed rename; the old file is still in place.
  DeleteFileW(temporary.c_str());
  return false;
}

}  // namespace winui
