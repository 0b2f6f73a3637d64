// What makes an image wrong to send even though the job would send it: the checks both front
// ends make before a download, each saying in its own words what it found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace brindle {

// Block numbers are 16-bit: one more 1024-byte block and a number would come round again.
inline constexpr std::uintmax_t kMaxImageBytes = std::uintmax_t{0x10000} * 1024;

enum class ImageProblem {
  None,
  Empty,               // a binary image with nothing to download
  TooLarge,            // a binary image past kMaxImageBytes
  ConfigTextAsBinary,  // a binary choice, but the file is a complete configuration text
  ConfigCountWrong,    // a configuration text without its 256 values
};

// The image's bytes, for a binary (`configuration` false) or a configuration text.
ImageProblem InspectImage(std::span<const std::uint8_t> image, bool configuration);

// The same for a file, read only as far as the checks need; None when it cannot be read (the
// job then says so itself).
ImageProblem InspectImageFile(const std::filesystem::path& file, bool configuration);

}  // namespace brindle
