// The three things an operator can download, in the order the window shows them: one row
// per choice, read by the window's buttons, the command line's --type and the records.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "engine/report_protocol.h"

namespace brindle {

struct ImageChoice {
  int radio_index;
  std::string_view cli_name;  // --type, and the records' "type"
  std::string_view label;     // the window's radio button
  bool configuration;         // a text of 256 values rather than a binary image
};

inline constexpr std::array<ImageChoice, 3> kImageChoices = {{
    {kRadioKvmSystemCode, "kvm", "Download KVM system Code", false},
    {kRadioBootLoader, "bootloader", "Download Bootloader Code", false},
    {kRadioSoftwareConfig, "config", "Download Software Config", true},
}};

inline constexpr const ImageChoice* ImageChoiceOfIndex(int radio_index) {
  for (const auto& choice : kImageChoices) {
    if (choice.radio_index == radio_index) return &choice;
  }
  return nullptr;
}

inline constexpr const ImageChoice* ImageChoiceNamed(std::string_view cli_name) {
  for (const auto& choice : kImageChoices) {
    if (choice.cli_name == cli_name) return &choice;
  }
  return nullptr;
}

}  // namespace brindle
