/*
 * Judges an image by its size and by a trial parse as configuration text, for bytes in memory and
 * for a file alike. A binary passes the size test first, so an empty or oversized one is never
 * parsed; a configuration text is judged by its value count alone.
 */
#include "engine/image_checks.h"

#include <string_view>
#include <system_error>

#include "engine/config_block.h"

namespace brindle {

namespace {

ImageProblem SizeProblem(std::uintmax_t size) {
  if (size == 0) return ImageProblem::Empty;
  if (size > kMaxImageBytes) return ImageProblem::TooLarge;
  return ImageProblem::None;
}

// A full count means opposite things: it is right for a configuration and a mistake for a binary.
// A binary that yields fewer values, even one short, passes.
ImageProblem ParseProblem(const ConfigBlock::BuildResult& parsed, bool configuration) {
  const bool complete = parsed.count == kConfigValueCount;
  if (configuration) return complete ? ImageProblem::None : ImageProblem::ConfigCountWrong;
  return complete ? ImageProblem::ConfigTextAsBinary : ImageProblem::None;
}

}  // namespace

ImageProblem InspectImage(std::span<const std::uint8_t> image, bool configuration) {
  if (!configuration) {
    if (const ImageProblem size = SizeProblem(image.size()); size != ImageProblem::None)
      return size;
  }
  ConfigBlock block;
  const auto parsed = block.BuildFromText(
      std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  return ParseProblem(parsed, configuration);
}

ImageProblem InspectImageFile(const std::filesystem::path& file, bool configuration) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return ImageProblem::None;
  if (!configuration) {
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    // Must come before the size test: on failure file_size returns the largest uintmax_t, which
    // would be reported as TooLarge.
    if (error) return ImageProblem::None;
    if (const ImageProblem problem = SizeProblem(size); problem != ImageProblem::None)
      return problem;
  }
  // The parse streams the file and stops at the first thing that is no value: a binary image
  // is given up on within its first bytes.
  ConfigBlock block;
  const auto parsed = block.Build(file);
  if (!parsed.opened) return ImageProblem::None;
  return ParseProblem(parsed, configuration);
}

}  // namespace brindle
