#include "cli/input_checks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/console.h"
#include "engine/hex_id.h"
#include "engine/image_checks.h"
#include "engine/operator_lines.h"

namespace brindle::cli {

std::optional<std::uint16_t> ParseStrictHexId(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  return ParseHexDigits<std::uint16_t>(text);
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
  // Where the parse ran out seldom shows where a value went missing: the first line short of
  // values and the lines read only up to a tab or a comma follow, each on a line of its own.
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "\n" + string.
  std::string more;
  if (result.first_short_line.line != 0) {
    const int held = result.first_short_line.values;
    more.append("\n").append(file.string()).append(":");
    more.append(std::to_string(result.first_short_line.line)).append(": this line holds ");
    more.append(std::to_string(held)).append(held == 1 ? " value, " : " values, ");
    more.append(std::to_string(kConfigValuesPerLine))
        .append(" expected (the first line short of values)");
  }
  const auto name = [](char c) -> std::string {
    const auto uc = static_cast<unsigned char>(c);
    if (c == '\t') return "a tab";
    if (c == '\r') return "a carriage return";
    if (uc > ' ' && uc < 0x7F) return std::string("'") + c + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(uc));
    return std::string("the byte ") + hex;
  };
  // Sixteen lines make a whole text; naming more would only repeat the point.
  const std::size_t shown = std::min<std::size_t>(result.cut_lines.size(), kConfigValuesPerLine);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& cut = result.cut_lines[i];
    more.append("\n").append(at(cut.at)).append(name(cut.separator));
    more.append(", not a space, follows value ").append(std::to_string(cut.value));
    more.append(" of this line; ");
    more += cut.read_on_from == 0 ? "the rest of the line was not read"
                                  : "the line was read on only from column " +
                                        std::to_string(cut.read_on_from) + " (lines are read " +
                                        std::to_string(kConfigLineChunk) + " characters at a time)";
  }
  if (result.cut_lines.size() > shown) {
    more.append("\n").append(file.string()).append(": ");
    more.append(std::to_string(result.cut_lines.size() - shown))
        .append(" more lines were cut short by a character other than a space");
  }
  if (result.count > kConfigValueCount) {
    return at(result.first_excess) + "value " + std::to_string(kConfigValueCount + 1) +
           " is one too many" + counted + more;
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
  return at(result.stopped_at) + "the parse stopped: " + why + counted + more;
}

bool ReadsAsConfigText(std::span<const std::uint8_t> image) {
  return InspectImage(image, true) == ImageProblem::None;
}

namespace {

// A configuration text must hold its 256 values; the Status line is the one the job would
// write, followed by where the parse stopped.
std::string CheckConfigText(const DownloadOptions& options, std::span<const std::uint8_t> image,
                            StatusLog* status) {
  ConfigBlock block;
  const auto result = block.BuildFromText(AsText(image));
  if (result.count == kConfigValueCount) return {};
  if (!options.force && status != nullptr) status->Append(kConfigLengthWrongLine);
  std::fprintf(stderr, "%s\n", DescribeConfigStop(options.file, result).c_str());
  if (options.force) {
    Complain("--force: sending the block as it is, without a checksum");
    return {};
  }
  return "the configuration text does not hold 256 values";
}

std::string CheckBinaryImage(const DownloadOptions& options, std::span<const std::uint8_t> image) {
  std::string problem;
  switch (InspectImage(image, false)) {
    case ImageProblem::Empty:
    case ImageProblem::TooLarge:
      problem = CheckImageSize(image.size());
      break;
    case ImageProblem::ConfigTextAsBinary:
      problem =
          "the file is a configuration text of 256 values, not a binary image; use --type config";
      break;
    case ImageProblem::None:
    case ImageProblem::ConfigCountWrong:
      return {};
  }
  Complain(options.file.string() + ": " + problem +
           (options.force ? " (--force: sending it anyway)" : " (--force sends it anyway)"));
  return options.force ? std::string() : options.file.string() + ": " + problem;
}

}  // namespace

std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<CheckedIds> CheckDownloadInput(const DownloadOptions& options,
                                             std::span<const std::uint8_t> image, StatusLog* status,
                                             std::string* refusal) {
  *refusal = options.radio_index == kRadioSoftwareConfig ? CheckConfigText(options, image, status)
                                                         : CheckBinaryImage(options, image);
  if (!refusal->empty()) return std::nullopt;
  const auto vendor_id = ParseStrictHexId(options.vid_text);
  const auto product_id = ParseStrictHexId(options.pid_text);
  if (!vendor_id || !product_id) {
    *refusal = "--vid and --pid take 1 to 4 hex digits";
    Complain(*refusal);
    return std::nullopt;
  }
  return CheckedIds{.vendor_id = *vendor_id, .product_id = *product_id};
}

}  // namespace brindle::cli
