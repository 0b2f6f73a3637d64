/*
 * Turns what the engine's parser and inspector find in an image into a refusal, or into notes
 * alone when force is given. A configuration text is parsed in full into a block that is then
 * dropped; a binary goes through InspectImage. The size can be judged before the bytes are read,
 * and a window's question is built from the path alone, both worded through the same Refusal. No
 * state is kept here: remarks are appended to the caller's CheckNotes, so successive calls add up
 * in call order.
 */
#include "service/image_checks.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "engine/image_checks.h"
#include "engine/operator_lines.h"
#include "platform/utf8_path.h"

namespace brindle::service {

namespace {

// A view of the same bytes, not a copy and not null-terminated: it must not outlive the span.
std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A configuration text must hold its 256 values; the Status line is the one the job would
// write, followed by where the parse stopped.
std::optional<Refusal> CheckConfigText(const std::filesystem::path& file,
                                       std::span<const std::uint8_t> image, bool force,
                                       CheckNotes* notes) {
  ConfigBlock block;
  const auto result = block.BuildFromText(AsText(image));
  // Only the exact count passes; 255 and 257 values both go on to the description below.
  if (result.count == kConfigValueCount) return std::nullopt;
  if (!force) notes->status_lines.emplace_back(kConfigLengthWrongLine);
  notes->details.push_back(DescribeConfigStop(file, result));
  if (force) {
    notes->warnings.emplace_back("--force: sending the block as it is, without a checksum");
    return std::nullopt;
  }
  // The detail stays empty because the position and the count are already in notes->details.
  return Refusal{
      .kind = RefusalKind::ConfigValueCount, .subject = platform::Utf8OfPath(file), .detail = {}};
}

// Said the same whether the size was read from the file or counted in the bytes.
std::optional<Refusal> Refuse(Refusal refusal, bool force, CheckNotes* notes) {
  // The warning is added whether or not the image is refused; only its ending and the return value
  // depend on force.
  notes->warnings.push_back(
      Wording(refusal) + (force ? " (--force: sending it anyway)" : " (--force sends it anyway)"));
  if (force) return std::nullopt;
  return refusal;
}

std::optional<Refusal> CheckBinaryImage(const std::filesystem::path& file,
                                        std::span<const std::uint8_t> image, bool force,
                                        CheckNotes* notes) {
  // Starts as the empty-image refusal, so that case below has nothing left to set.
  Refusal refusal{
      .kind = RefusalKind::ImageEmpty, .subject = platform::Utf8OfPath(file), .detail = {}};
  switch (InspectImage(image, false)) {
    case ImageProblem::Empty:
      break;
    case ImageProblem::TooLarge:
      refusal.kind = RefusalKind::ImageTooLarge;
      refusal.detail = std::to_string(image.size());
      break;
    case ImageProblem::ConfigTextAsBinary:
      refusal.kind = RefusalKind::ImageIsConfigText;
      refusal.detail = "use --type config";
      break;
    // A wrong value count matters only to a configuration text, so here it passes like no problem
    // at all.
    case ImageProblem::None:
    case ImageProblem::ConfigCountWrong:
      return std::nullopt;
  }
  return Refuse(std::move(refusal), force, notes);
}

// Unlike the switch above, this gives a wrong value count its own kind, since
// QuestionBeforeSending inspects configuration texts too.
std::optional<RefusalKind> KindOfProblem(ImageProblem problem) {
  switch (problem) {
    case ImageProblem::Empty:
      return RefusalKind::ImageEmpty;
    case ImageProblem::TooLarge:
      return RefusalKind::ImageTooLarge;
    case ImageProblem::ConfigTextAsBinary:
      return RefusalKind::ImageIsConfigText;
    case ImageProblem::ConfigCountWrong:
      return RefusalKind::ConfigValueCount;
    case ImageProblem::None:
      break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> CheckImageFileSize(const std::filesystem::path& file, std::uint64_t size,
                                          bool configuration, bool force, CheckNotes* notes) {
  // The limit is inclusive. With force nothing is noted here: CheckImage warns once it has the
  // bytes, so the warning is not said twice.
  if (configuration || force || size <= kMaxImageBytes) return std::nullopt;
  return Refuse({.kind = RefusalKind::ImageTooLarge,
                 .subject = platform::Utf8OfPath(file),
                 .detail = std::to_string(size)},
                force, notes);
}

std::optional<SendWarning> QuestionBeforeSending(const std::filesystem::path& file,
                                                 bool configuration) {
  const auto kind = KindOfProblem(InspectImageFile(file, configuration));
  if (!kind) return std::nullopt;
  // A window shows the file name alone, where CheckImage gives the whole path.
  Refusal refusal{.kind = *kind, .subject = platform::Utf8OfPath(file.filename()), .detail = {}};
  if (*kind == RefusalKind::ImageTooLarge) {
    // The error_code overload keeps a file that vanished after the inspection from throwing here.
    std::error_code error;
    refusal.detail = std::to_string(std::filesystem::file_size(file, error));
  }
  const std::string wording = Wording(refusal);
  return SendWarning{.question = wording + ". Send it anyway?",
                     .refused_line = "ERROR: " + wording + "; nothing was sent\r\n"};
}

std::optional<Refusal> CheckImage(const std::filesystem::path& file,
                                  std::span<const std::uint8_t> image, bool configuration,
                                  bool force, CheckNotes* notes) {
  return configuration ? CheckConfigText(file, image, force, notes)
                       : CheckBinaryImage(file, image, force, notes);
}

std::string DescribeConfigStop(const std::filesystem::path& file,
                               const ConfigBlock::BuildResult& result) {
  using Stop = ConfigBlock::Stop;
  const auto at = [&file](const ConfigBlock::Position& position) {
    return platform::Utf8OfPath(file) + ":" + std::to_string(position.line) + ":" +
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
    more.append("\n").append(platform::Utf8OfPath(file)).append(":");
    more.append(std::to_string(result.first_short_line.line)).append(": this line holds ");
    more.append(std::to_string(held)).append(held == 1 ? " value, " : " values, ");
    more.append(std::to_string(kConfigValuesPerLine))
        .append(" expected (the first line short of values)");
  }
  const auto name = [](char c) -> std::string {
    // Where char is signed, a byte such as 0xE9 is negative and would widen to FFFFFFE9 in the hex
    // text without this cast.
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
    // Zero means reading never resumed on this line. Otherwise a later chunk of the same line was
    // still read, so only part of the line was lost.
    more += cut.read_on_from == 0 ? "the rest of the line was not read"
                                  : "the line was read on only from column " +
                                        std::to_string(cut.read_on_from) + " (lines are read " +
                                        std::to_string(kConfigLineChunk) + " characters at a time)";
  }
  // With 20 cut lines, 16 are named above and this line counts the other 4.
  if (result.cut_lines.size() > shown) {
    more.append("\n").append(platform::Utf8OfPath(file)).append(": ");
    more.append(std::to_string(result.cut_lines.size() - shown))
        .append(" more lines were cut short by a character other than a space");
  }
  // Tested before the stop reason, which is left out here: with 257 values the message points at
  // the first excess one instead.
  if (result.count > kConfigValueCount) {
    return at(result.first_excess) + "value " + std::to_string(kConfigValueCount + 1) +
           " is one too many" + counted + more;
  }
  // Values are numbered from 1, so after 67 good ones the parse was looking for value 68.
  const std::string next = "value " + std::to_string(result.count + 1);
  std::string why;
  switch (result.stop) {
    case Stop::EndOfText:
      why = "the text ends here";
      break;
    case Stop::LineEnd:
      why = "the line ends where " + next + " should start";
      // A column beyond one chunk means the line was read in several pieces, so the chunk length
      // is told as well.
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

}  // namespace brindle::service
