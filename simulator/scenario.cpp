/*
 * Turns scenario text into a Scenario, and the table behind it into help text. kItems holds a row
 * per item: its name, the bounds of its values, the players that honour it and a function that
 * sets its fields. Parse splits the text at commas, finds each item's row by name and lets
 * ApplyItem check the values and call that function. It also records the row's index as a bit in
 * given_items, which UnplayedItems reads back through the same row order. ScenarioHelp prints the
 * rows that a player honours.
 */
#include "simulator/scenario.h"

#include <algorithm>
#include <array>

#include "engine/number_text.h"

namespace brindle {

namespace {

// Counts and report numbers with no limit of their own.
constexpr int kMany = 1 << 30;
// The bits are 1, 2 and 4, so this is 7 and kAllButUhid below is 5; Plays tests a player's bit
// against them.
constexpr unsigned kEveryPlayer = static_cast<unsigned>(ScenarioPlayer::InProcess) |
                                  static_cast<unsigned>(ScenarioPlayer::Uhid) |
                                  static_cast<unsigned>(ScenarioPlayer::Usb);
// A USB gadget fails a send by stalling its SET_REPORT, which the host sees.
constexpr unsigned kAllButUhid =
    static_cast<unsigned>(ScenarioPlayer::InProcess) | static_cast<unsigned>(ScenarioPlayer::Usb);

// Block numbers are 16-bit.
constexpr int kLastBlock = 0xFFFF;

// clang-format off
constexpr std::array kItems = {
    ScenarioItem{"ok", {}, {}, "is well-behaved (as is an empty scenario)", kEveryPlayer, {},
                 [](Scenario&, int, std::optional<int>) {}},
    ScenarioItem{"busy", {"N", 0, kMany}, {"STATE", 0, 255},
                 "shows STATE (default 8, error) for the first N handshake status reads",
                 kEveryPlayer, {},
                 [](Scenario& s, int n, std::optional<int> state) {
                   s.busy_attempts = n;
                   // Without STATE the field keeps its default, or what an earlier busy item set:
                   // "busy=3:5,busy=4" ends with 4 attempts and state 5.
                   if (state) s.busy_state = static_cast<std::uint8_t>(*state);
                 }},
    ScenarioItem{"never-ready", {}, {}, "never becomes ready", kEveryPlayer, {},
                 [](Scenario& s, int, std::optional<int>) { s.never_ready = true; }},
    ScenarioItem{"chip-rev", {"R", 0, 15}, {}, "reports chip revision R, default 1 (0 is refused)",
                 kEveryPlayer, {},
                 [](Scenario& s, int r, std::optional<int>) {
                   s.chip_revision = static_cast<std::uint8_t>(r);
                 }},
    ScenarioItem{"fail-send", {"N", 1, kMany}, {"C", 0, kMany},
                 "fails output reports N to N+C-1, counting from 1 (C default 1)",
                 kAllButUhid,
                 "the host cannot see a failed send over uhid; those reports are dropped",
                 [](Scenario& s, int n, std::optional<int> c) {
                   // N starts at 1 because 0 in this field means that no send fails.
                   s.fail_send_at = n;
                   if (c) s.fail_send_count = *c;
                 }},
    ScenarioItem{"fail-read", {"N", 1, kMany}, {"C", 0, kMany},
                 "fails status reads N to N+C-1", kEveryPlayer, {},
                 [](Scenario& s, int n, std::optional<int> c) {
                   s.fail_read_at = n;
                   if (c) s.fail_read_count = *c;
                 }},
    ScenarioItem{"wrong-ack", {"K", 0, kMany}, {"C", 0, kMany},
                 "names the wrong next block in its first C answers after block K",
                 kEveryPlayer, {},
                 [](Scenario& s, int k, std::optional<int> c) {
                   s.wrong_ack_block = k;
                   if (c) s.wrong_ack_count = *c;
                 }},
    ScenarioItem{"error-after", {"K", 0, kLastBlock}, {}, "answers block K with the error state",
                 kEveryPlayer, {},
                 [](Scenario& s, int k, std::optional<int>) { s.error_after_block = k; }},
    ScenarioItem{"stop-ack", {"K", 0, kLastBlock}, {}, "stops acknowledging at block K",
                 kEveryPlayer, {},
                 [](Scenario& s, int k, std::optional<int>) { s.stop_ack_block = k; }},
    ScenarioItem{"remove-at", {"K", 0, kLastBlock}, {}, "disappears when block K arrives",
                 kEveryPlayer, {},
                 [](Scenario& s, int k, std::optional<int>) { s.remove_at_block = k; }},
    ScenarioItem{"latency", {"MS", 0, 60000}, {}, "takes MS milliseconds per report",
                 kEveryPlayer, {},
                 [](Scenario& s, int ms, std::optional<int>) {
                   s.latency = std::chrono::milliseconds(ms);
                 }},
    ScenarioItem{"read-latency", {"MS", 0, 60000}, {},
                 "answers status reads MS milliseconds later", kEveryPlayer, {},
                 [](Scenario& s, int ms, std::optional<int>) {
                   s.read_latency = std::chrono::milliseconds(ms);
                 }},
};
// clang-format on
static_assert(kItems.size() <= 32, "Scenario::given_items has a bit per item");

std::optional<int> ParseBounded(std::string_view text, const ScenarioValue& bounds) {
  const auto value = ParseWholeNumber<int>(text);
  if (!value || *value < bounds.min || *value > bounds.max) return std::nullopt;
  return value;
}

// `value` is the text after "=", or nothing when the item has no "=".
bool ApplyItem(const ScenarioItem& item, std::optional<std::string_view> value, Scenario& s) {
  // An item without a value refuses any "=", even with nothing after it: "ok=" is invalid.
  if (item.value.name.empty()) {
    if (value) return false;
    item.apply(s, 0, std::nullopt);
    return true;
  }
  if (!value) return false;
  std::optional<std::string_view> count_text;
  // The colon is a separator just for items that take a count; for others it stays in the text
  // that ParseBounded gets. "busy=3:8" splits into "3" and "8".
  const auto colon = item.count.name.empty() ? std::string_view::npos : value->find(':');
  if (colon != std::string_view::npos) {
    count_text = value->substr(colon + 1);
    value = value->substr(0, colon);
  }
  const auto first = ParseBounded(*value, item.value);
  if (!first) return false;
  std::optional<int> count;
  if (count_text) {
    count = ParseBounded(*count_text, item.count);
    if (!count) return false;
  }
  // Reached once the numbers have passed their checks, so a refused item leaves the scenario
  // unchanged.
  item.apply(s, *first, count);
  return true;
}

bool Plays(const ScenarioItem& item, ScenarioPlayer player) {
  return (item.players & static_cast<unsigned>(player)) != 0;
}

// A space that the help's lines are not broken at.
constexpr char kNoBreak = '\x1F';

// "; N from 1", "; R 0 to 15": the bounds a reader cannot guess, each kept on one line.
std::string BoundsText(const ScenarioItem& item) {
  std::string text;
  for (const ScenarioValue* value : {&item.value, &item.count}) {
    // Bounds of 0 to kMany tell the reader nothing and are left out. For fail-send that leaves ";
    // N from 1", as its C has them; for busy it leaves "; STATE 0 to 255".
    if (value->name.empty() || (value->min == 0 && value->max == kMany)) continue;
    text += text.empty() ? "; " : ", ";
    std::string bounds(value->name);
    // Appended piece by piece: GCC 12 at -O3 misreads `" " + std::to_string(...)` as an
    // overlapping copy (-Wrestrict).
    bounds += value->max == kMany ? " from " : " ";
    bounds += std::to_string(value->min);
    if (value->max != kMany) {
      bounds += " to ";
      bounds += std::to_string(value->max);
    }
    // Hides the spaces inside one bound from AppendWrapped, which breaks lines at ' '; the
    // separators between bounds stay breakable.
    std::replace(bounds.begin(), bounds.end(), ' ', kNoBreak);
    text += bounds;
  }
  return text;
}

// Appends `text` in lines of at most `width` columns, the later ones indented by `indent`.
void AppendWrapped(std::string& out, std::string_view text, std::size_t column, std::size_t indent,
                   std::size_t width) {
  // Marks where this call's text begins, so that the final replace leaves earlier output alone.
  const std::size_t start = out.size();
  while (!text.empty()) {
    std::size_t take = text.size();
    if (column + take > width) {
      // Finds the last space that still lets the line fit. At column 20 and width 79 there is room
      // for 59 characters, so the space may be at index 59 at most. Without a usable space the
      // rest goes out whole, wider than the limit. The subtraction is unsigned, so column must not
      // exceed width.
      const auto space = text.rfind(' ', width - column);
      take = space == std::string_view::npos || space == 0 ? text.size() : space;
    }
    out.append(text.substr(0, take));
    text.remove_prefix(take);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (!text.empty()) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    }
  }
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), kNoBreak, ' ');
  out += '\n';
}

}  // namespace

std::span<const ScenarioItem> ScenarioItems() {
  return kItems;
}

std::string ScenarioSyntax(const ScenarioItem& item) {
  std::string syntax(item.name);
  if (item.value.name.empty()) return syntax;
  syntax += "=";
  syntax += item.value.name;
  if (!item.count.name.empty()) {
    syntax += "[:";
    syntax += item.count.name;
    syntax += "]";
  }
  return syntax;
}

// An empty text gives the default scenario, and a trailing comma is accepted because nothing
// remains after it. An empty item elsewhere, as in "busy=3,,ok", matches no row and fails. When an
// item is repeated, the later one is applied over the earlier.
std::optional<Scenario> Scenario::Parse(std::string_view text, std::string* error) {
  Scenario scenario;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item_text = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto equals = item_text.find('=');
    const std::string_view name = item_text.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) value = item_text.substr(equals + 1);
    bool applied = false;
    for (std::size_t row = 0; row < kItems.size(); ++row) {
      if (kItems[row].name != name) continue;
      applied = ApplyItem(kItems[row], value, scenario);
      if (applied) scenario.given_items |= 1U << row;
      break;
    }
    // An unknown name and a bad value end alike: the first invalid item is reported and no
    // scenario is returned.
    if (!applied) {
      if (error) *error = std::string("invalid scenario item '") + std::string(item_text) + "'";
      return std::nullopt;
    }
  }
  return scenario;
}

std::string ScenarioHelp(ScenarioPlayer player, std::string_view option) {
  constexpr std::size_t kSyntaxColumn = 2;
  constexpr std::size_t kTextColumn = 20;
  constexpr std::size_t kWidth = 79;
  std::string help = "Scenarios (";
  help += option;
  help += "): comma-separated items; the device...\n";
  for (const ScenarioItem& item : kItems) {
    if (!Plays(item, player)) continue;
    std::string line(kSyntaxColumn, ' ');
    line += ScenarioSyntax(item);
    // Pads to column 20 but keeps at least one space after the syntax. "  wrong-ack=K[:C]" is 17
    // characters and grows to 20; a syntax reaching past that would push its text to the right,
    // which is why the actual length is passed on as the column.
    line.resize(std::max(line.size() + 1, kTextColumn), ' ');
    help += line;
    AppendWrapped(help, std::string(item.help) + BoundsText(item), line.size(), kTextColumn,
                  kWidth);
  }
  return help;
}

std::vector<std::string> UnplayedItems(const Scenario& scenario, ScenarioPlayer player) {
  std::vector<std::string> unplayed;
  for (std::size_t row = 0; row < kItems.size(); ++row) {
    // Giving fail-send, row 4, sets the bit of value 16. Its players are 5 and Uhid is 2, which
    // share no bit, so for uhid it is listed with its `instead` text.
    if ((scenario.given_items & (1U << row)) == 0 || Plays(kItems[row], player)) continue;
    unplayed.push_back(std::string(kItems[row].name) + ": " + std::string(kItems[row].instead));
  }
  return unplayed;
}

}  // namespace brindle
