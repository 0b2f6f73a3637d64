#include "line/loaded_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "line/sha256.h"

namespace brindle::line {

namespace {

bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::optional<LoadedImage> LoadedImage::Load(const std::filesystem::path& path, std::string type,
                                             std::string* error) {
  // Non-blocking, so that a FIFO is refused instead of waiting for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    *error = "not a regular file";
    return std::nullopt;
  }
  // Read straight into the buffer every device is sent from, sized once: a copy of a 64 MiB
  // image, or a grown buffer, would double the memory for a moment.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  std::array<std::uint8_t, 4096> more{};
  for (;;) {
    // Past the size it had: a file that grows meanwhile is read to its end.
    const bool full = got == bytes->size();
    const ssize_t n = full ? read(fd, more.data(), more.size())
                           : read(fd, bytes->data() + got, bytes->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    if (full) bytes->insert(bytes->end(), more.begin(), more.begin() + n);
    got += static_cast<std::size_t>(n);
  }
  bytes->resize(got);
  close(fd);
  ImageFacts facts{.path = std::filesystem::absolute(path),
                   .size = bytes->size(),
                   .sha256 = Sha256Hex(*bytes),
                   .type = std::move(type)};
  return LoadedImage(std::move(bytes), std::move(facts), info);
}

bool LoadedImage::ChangedOnDisk() const {
  struct stat now {};
  return stat(facts_.path.c_str(), &now) != 0 || !SameContent(now, loaded_);
}

bool DigestMatches(const std::string& sha256, const std::string& prefix) {
  if (prefix.size() > sha256.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(prefix[i])) != sha256[i]) return false;
  }
  return true;
}

}  // namespace brindle::line
