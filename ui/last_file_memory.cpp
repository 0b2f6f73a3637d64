#include "ui/last_file_memory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <fstream>
#include <system_error>

namespace {

std::filesystem::path ConfigFallbackDirectory() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
  return ToFileSystemPath(base) / "brindleiap";
}

}  // namespace

std::filesystem::path ToFileSystemPath(const QString& path) {
  return std::filesystem::path(ToFileSystemBytes(path));
}

std::string ToFileSystemBytes(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

QString FromFileSystemBytes(std::string_view bytes) {
  return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::filesystem::path LastFileMemory::ChooseDirectory(const std::filesystem::path& executable_dir) {
  const QFileInfo info(FromFileSystemBytes(executable_dir.native()));
  if (info.isDir() && info.isWritable()) return executable_dir;
  return ConfigFallbackDirectory();
}

std::filesystem::path LastFileMemory::DefaultDirectory() {
  return ChooseDirectory(ToFileSystemPath(QCoreApplication::applicationDirPath()));
}

std::optional<std::string> LastFileMemory::Read() const {
  std::error_code error;
  // A folder, a pipe or a device node in its place would fail the read or block the window
  // at start; only a regular file can hold the path.
  if (!std::filesystem::is_regular_file(file_path(), error)) return std::nullopt;
  std::ifstream file(file_path(), std::ios::binary);
  if (!file.is_open()) return std::nullopt;
  // istream::read turns a failing read into a stream state instead of an exception.
  std::string content(kMaxFileBytes + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (file.bad()) return std::nullopt;
  content.resize(static_cast<std::size_t>(file.gcount()));
  if (content.size() > kMaxFileBytes) return std::nullopt;
  return ParseContent(content);
}

bool LastFileMemory::Write(std::string_view path) const {
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  // Renamed over the old file only when complete: a crash or a full disk midway keeps the
  // last path that was written whole.
  QSaveFile file(FromFileSystemBytes(file_path().native()));
  if (!file.open(QIODevice::WriteOnly)) return false;
  const std::string content = brindle::setup_file::Content(path);
  file.write(content.data(), static_cast<qint64>(content.size()));
  return file.commit();
}
