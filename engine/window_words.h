// What both operator windows say and sound the same way: the caption, the questions before a
// command the operator may not mean, the file filter of Browse, the pass and fail tones.
#pragma once

#include <array>
#include <string_view>

#include "engine/image_choices.h"

namespace brindle::window_words {

inline constexpr std::string_view kQuestionCaption = "BrindleIAP";
inline constexpr std::string_view kStopQuestion =
    "A download is running. Stopping it now leaves the device partly written.\n\n"
    "Stop anyway?";
inline constexpr std::string_view kJobStillEndingLine =
    "The previous download is still ending; Download is enabled when it has stopped.\r\n";
inline constexpr std::string_view kWorkerNotStartedLine =
    "ERROR: Cannot start the download thread\r\n";

// What Browse offers for the chosen image type.
struct FileFilter {
  std::string_view description;  // "Text files(*.txt)"
  std::string_view pattern;      // "*.txt"
  std::string_view extension;    // "txt", the default extension
};

inline constexpr FileFilter kTextFiles{"Text files(*.txt)", "*.txt", "txt"};
inline constexpr FileFilter kBinaryFiles{"Binary files(*.bin)", "*.bin", "bin"};

// Text files for the software configuration, binaries for everything else (no choice too).
constexpr const FileFilter& FileFilterFor(int radio_index) {
  const ImageChoice* choice = ImageChoiceOfIndex(radio_index);
  return choice != nullptr && choice->configuration ? kTextFiles : kBinaryFiles;
}

struct Tone {
  int frequency_hz;
  int duration_ms;
  friend bool operator==(const Tone&, const Tone&) = default;
};

inline constexpr std::array<Tone, 2> kPassTones{{{4000, 100}, {6000, 100}}};
inline constexpr std::array<Tone, 1> kFailTones{{{3500, 500}}};

}  // namespace brindle::window_words
