#include "line/loaded_image.h"

#include <cctype>
#include <cerrno>
#include <vector>

#include "line/sha256.h"

namespace brindle::line {

std::optional<LoadedImage> LoadedImage::Load(const std::filesystem::path& path, std::string type,
                                             std::string* error) {
  int open_error = 0;
  auto file = platform::ReadableFile::Open(path, &open_error);
  if (!file) {
    // A folder is named like any other path that is no image file.
    *error = platform::ErrorText(open_error == EISDIR ? platform::kNotRegularFile : open_error);
    return std::nullopt;
  }
  // Read straight into the buffer every device is sent from, sized once: a copy of a 64 MiB
  // image, or a grown buffer, would double the memory for a moment.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  if (!file->ReadToEnd(*bytes)) {
    *error = platform::ErrorText(file->last_error());
    return std::nullopt;
  }
  ImageFacts facts{.path = std::filesystem::absolute(path),
                   .size = bytes->size(),
                   .sha256 = Sha256Hex(*bytes),
                   .type = std::move(type)};
  facts.written_sha256 = WrittenSha256(*bytes, facts.type, facts.sha256);
  return LoadedImage(std::move(bytes), std::move(facts), file->opened());
}

bool LoadedImage::ChangedOnDisk() const {
  const auto now = platform::LookAt(facts_.path);
  return !now || !now->stamp.SameContent(loaded_);
}

bool DigestMatches(const std::string& sha256, const std::string& prefix) {
  if (prefix.size() > sha256.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(prefix[i])) != sha256[i]) return false;
  }
  return true;
}

}  // namespace brindle::line
