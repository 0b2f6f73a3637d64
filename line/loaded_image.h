// The image a line sends, read once: every device receives these bytes, and the records and
// the refusals describe these bytes, whatever happens to the file afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/image_source.h"
#include "line/line_events.h"
#include "platform/readable_file.h"

namespace brindle::line {

class LoadedImage {
 public:
  // Reads the whole regular file at `path`; nothing, with `error` set (errno's text, or "not
  // a regular file"), when it cannot. `type` is the image choice's name for the records.
  static std::optional<LoadedImage> Load(const std::filesystem::path& path, std::string type,
                                         std::string* error);

  const ImageBytes& bytes() const { return bytes_; }
  const ImageFacts& facts() const { return facts_; }
  ImageSource source() const { return {facts_.path, bytes_}; }

  // Whether the file at the path is no longer the one that was loaded: replaced, rewritten
  // or removed. Cheap enough to ask before every job.
  bool ChangedOnDisk() const;

 private:
  LoadedImage(ImageBytes bytes, ImageFacts facts, const platform::FileStamp& loaded)
      : bytes_(std::move(bytes)), facts_(std::move(facts)), loaded_(loaded) {}

  ImageBytes bytes_;
  ImageFacts facts_;
  platform::FileStamp loaded_;
};

// Whether `sha256` (lower-case hex) starts with `prefix`, in either case.
bool DigestMatches(const std::string& sha256, const std::string& prefix);

}  // namespace brindle::line
