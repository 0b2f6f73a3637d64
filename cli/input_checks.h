// What the command line checks before it touches a device: its arguments and the input file.
// The checks that answer a text answer an empty one when all is well, else what is wrong.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/download_command.h"
#include "engine/config_block.h"
#include "engine/image_checks.h"
#include "engine/job_sinks.h"

namespace brindle::cli {

// A vendor or product ID: one to four hex digits, with an optional "0x"; nothing else.
std::optional<std::uint16_t> ParseStrictHexId(std::string_view text);

// The size of a binary image: empty, or too large for the block numbers.
std::string CheckImageSize(std::uintmax_t size);

// `--device`: the path must name a hidraw character device. A missing path is accepted only
// when the caller waits for the device to appear.
std::string CheckDeviceNode(const std::string& path, bool may_be_missing);

// "FILE:LINE:COLUMN: why the parse ended there", and the count against the 256 expected; then,
// each on a line of its own, the first line read with fewer than 16 values and the lines cut
// short by a character other than a space. No line end after the last line.
std::string DescribeConfigStop(const std::filesystem::path& file,
                               const ConfigBlock::BuildResult& result);

// Whether an image meant as a binary is a complete configuration text instead.
bool ReadsAsConfigText(std::span<const std::uint8_t> image);

// Image bytes as the configuration parser reads them.
std::string_view AsText(std::span<const std::uint8_t> bytes);

struct CheckedIds {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

// Everything a script can get wrong in a download's input, refused before any device is
// touched, checked on the image as it was loaded: a configuration text without its 256
// values, an empty or too large image, an image that reads as configuration text (these pass
// with --force), and IDs that are not hex. Says on standard error what is wrong; answers the
// IDs, or nothing, with `refusal` set to the reason, when the download must not start.
// `status`, when given, gets the Status line the job itself writes for a configuration text
// of the wrong length.
std::optional<CheckedIds> CheckDownloadInput(const DownloadOptions& options,
                                             std::span<const std::uint8_t> image, StatusLog* status,
                                             std::string* refusal);

}  // namespace brindle::cli
