// The faults a virtual device plays, chosen by a scenario: comma-separated items. One table
// holds the whole grammar; it parses scenarios and writes the help that every program shows,
// so that what a program accepts and what it says it accepts cannot part.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/report_protocol.h"

namespace brindle {

struct Scenario {
  int busy_attempts = 0;
  std::uint8_t busy_state = STATE_dfuERROR;
  bool never_ready = false;
  std::uint8_t chip_revision = 1;
  int fail_send_at = 0;  // 0: none
  int fail_send_count = 1;
  int fail_read_at = 0;
  int fail_read_count = 1;
  int wrong_ack_block = -1;
  int wrong_ack_count = 1;
  int error_after_block = -1;
  int stop_ack_block = -1;
  int remove_at_block = -1;
  std::chrono::milliseconds latency{0};
  std::chrono::milliseconds read_latency{0};  // status reads only, on top of `latency`
  // On a simulated line only (replug=MS): the device leaves once its job has let go of it and
  // is plugged in again this long after; negative: it stays.
  std::chrono::milliseconds replug{-1};
  // Bit i: the item of row i of ScenarioItems() was given.
  std::uint32_t given_items = 0;

  // Nothing, with `error` set, when the text is not a valid scenario.
  static std::optional<Scenario> Parse(std::string_view text, std::string* error);
};

// What plays a scenario: the model in the program's own process, the uhid device, which the
// host reaches through the kernel's HID stack, or the USB gadget, which it reaches through its
// USB stack (usbcore, usbhid) as well.
enum class ScenarioPlayer : unsigned { InProcess = 1U << 0, Uhid = 1U << 1, Usb = 1U << 2 };

struct ScenarioValue {
  std::string_view name;  // as the help shows it: "N"; empty when the item takes no value
  int min = 0;
  int max = 0;
};

struct ScenarioItem {
  std::string_view name;
  ScenarioValue value;       // "name=N"
  ScenarioValue count;       // the optional ":C" after it; empty name when there is none
  std::string_view help;     // what the device does, after "the device..."
  unsigned players;          // ScenarioPlayer bits of those that play the item as written
  std::string_view instead;  // for the others: what they do instead
  // Sets the item's fields; `count` is nullopt when the text gave none.
  void (*apply)(Scenario& scenario, int value, std::optional<int> count);
};

// Every item, in the order the help lists them.
std::span<const ScenarioItem> ScenarioItems();

// "busy=N[:STATE]", "never-ready".
std::string ScenarioSyntax(const ScenarioItem& item);

// The scenario grammar for the help of a program whose option `option` takes the scenario
// (e.g. "--simulate=SCENARIO"): the items `player` plays, one a line, with their bounds.
std::string ScenarioHelp(ScenarioPlayer player, std::string_view option);

// The items of `scenario` that `player` does not play as written: "item: what it does instead".
std::vector<std::string> UnplayedItems(const Scenario& scenario, ScenarioPlayer player);

}  // namespace brindle
