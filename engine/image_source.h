// Where a download's image comes from: a file, opened when the job starts, or bytes already
// in memory. A line of devices loads the image once and sends every device those same bytes;
// the window opens its file at each download, as the operator may have rebuilt it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace brindle {

using ImageBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Sees an image file's bytes as the job reads them, in order, each once: a digest made here
// describes what was read without reading the file again. Called on the job's thread.
class ImageReadSink {
 public:
  virtual ~ImageReadSink() = default;
  virtual void Read(std::span<const std::uint8_t> bytes) = 0;
};

class ImageSource {
 public:
  ImageSource() = default;
  // A file, read while it is sent.
  ImageSource(
      std::filesystem::path path)  // NOLINT(google-explicit-constructor): a path is a source
      : path_(std::move(path)) {}
  // Bytes loaded from `path`; the path only names them.
  ImageSource(std::filesystem::path path, ImageBytes bytes)
      : path_(std::move(path)), bytes_(std::move(bytes)) {}

  const std::filesystem::path& path() const { return path_; }
  // Null for a file source.
  const ImageBytes& bytes() const { return bytes_; }

 private:
  std::filesystem::path path_;
  ImageBytes bytes_;
};

}  // namespace brindle
