#include "cli/input_checks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace brindle::cli {

std::optional<std::uint16_t> ParseStrictHexId(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes no sign and no prefix for an unsigned type: only the digits remain.
  const auto [stop, error] = std::from_chars(text.data(), end, value, 16);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

std::string CheckImageSize(std::uintmax_t size) {
  if (size == 0) return "the image is empty: there is nothing to download";
  if (size > kMaxImageBytes) {
    return "the image has " + std::to_string(size) + " bytes, more than " +
           std::to_string(kMaxImageBytes) +
           " (65536 blocks of 1024 bytes): its block numbers would repeat";
  }
  return {};
}

std::string CheckDeviceNode(const std::string& path, bool may_be_missing) {
  if (path.empty()) return "--device: empty path; name a hidraw node such as /dev/hidraw0";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT && may_be_missing) return {};
    return "--device " + path + ": " + std::strerror(errno);
  }
  if (!S_ISCHR(info.st_mode)) {
    const char* what = S_ISDIR(info.st_mode)   ? "a directory"
                       : S_ISREG(info.st_mode) ? "a regular file"
                                               : "not a character device";
    return "--device " + path + ": " + what + ", not a hidraw node";
  }
  // The kernel names the class of every character device in sysfs; only without sysfs is
  // the node taken on trust (the search then checks it).
  const std::string sys = "/sys/dev/char/" + std::to_string(major(info.st_rdev)) + ":" +
                          std::to_string(minor(info.st_rdev));
  std::error_code error;
  const auto subsystem = std::filesystem::read_symlink(sys + "/subsystem", error);
  if (error) {
    if (!std::filesystem::exists("/sys/dev/char", error)) return {};
    return "--device " + path + ": not a hidraw node";
  }
  if (subsystem.filename() != "hidraw") {
    return "--device " + path + ": a " + subsystem.filename().string() +
           " device, not a hidraw node";
  }
  return {};
}

std::string DescribeConfigStop(const std::filesystem::path& file,
                               const ConfigBlock::BuildResult& result) {
  using Stop = ConfigBlock::Stop;
  const auto at = [&file](const ConfigBlock::Position& position) {
    return file.string() + ":" + std::to_string(position.line) + ":" +
           std::to_string(position.column) + ": ";
  };
  const std::string counted = "; " + std::to_string(result.count) + " values, " +
                              std::to_string(kConfigValueCount) + " expected";
  if (result.count > kConfigValueCount) {
    return at(result.first_excess) + "value " + std::to_string(kConfigValueCount + 1) +
           " is one too many" + counted;
  }
  const std::string next = "value " + std::to_string(result.count + 1);
  std::string why;
  switch (result.stop) {
    case Stop::EndOfText:
      why = "the text ends here";
      break;
    case Stop::LineEnd:
      why = "the line ends where " + next + " should start";
      if (static_cast<std::size_t>(result.stopped_at.column) > kConfigLineChunk) {
        why += " (lines are read " + std::to_string(kConfigLineChunk) + " characters at a time)";
      }
      break;
    case Stop::SpaceNotValue:
      why = "a space stands where " + next + " should start";
      break;
    case Stop::NotHexDigits:
      why = next + " is not two hex digits";
      break;
  }
  return at(result.stopped_at) + "the parse stopped: " + why + counted;
}

bool ReadsAsConfigText(const std::filesystem::path& file) {
  ConfigBlock block;
  const auto result = block.Build(file);
  return result.opened && result.count == kConfigValueCount;
}

}  // namespace brindle::cli
