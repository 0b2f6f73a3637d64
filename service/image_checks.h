// What is checked in an image before any device is touched: a configuration text must hold its
// 256 values; a binary must not be empty, too large for the block numbers, or a configuration
// text. Each passes with force, said in a warning.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/config_block.h"
#include "service/refusal.h"

namespace brindle::service {

// What the checks have to say besides a refusal, in the order they are said.
struct CheckNotes {
  std::vector<std::string> status_lines;  // as the job's own Status pane would show them
  std::vector<std::string> details;       // lines of their own: where a configuration text ends
  std::vector<std::string> warnings;      // the program's own complaints
};

// Nothing when the image may go out (perhaps by `force`, said in `notes`).
std::optional<Refusal> CheckImage(const std::filesystem::path& file,
                                  std::span<const std::uint8_t> image, bool configuration,
                                  bool force, CheckNotes* notes);

// A binary image larger than its block numbers allow, told from the file's size before it is
// read (a mistaken path can name gigabytes); nothing when it may be read, or with `force`.
std::optional<Refusal> CheckImageFileSize(const std::filesystem::path& file, std::uint64_t size,
                                          bool configuration, bool force, CheckNotes* notes);

// What a window asks before it sends a file that the command line would refuse, in the same
// words, and the Status line that stands when the answer is no. Nothing when the file looks
// right or cannot be read (the job then says so itself).
struct SendWarning {
  std::string question;      // "fw.bin: the image is empty: ... Send it anyway?"
  std::string refused_line;  // "ERROR: fw.bin: ...; nothing was sent\r\n"
};
std::optional<SendWarning> QuestionBeforeSending(const std::filesystem::path& file,
                                                 bool configuration);

// "FILE:LINE:COLUMN: why the parse ended there", and the count against the 256 expected; then,
// each on a line of its own, the first line read with fewer than 16 values and the lines cut
// short by a character other than a space. No line end after the last line.
std::string DescribeConfigStop(const std::filesystem::path& file,
                               const ConfigBlock::BuildResult& result);

}  // namespace brindle::service
