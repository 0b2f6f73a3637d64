/*
 * Checks the text form of a simulator scenario from both ends: what Scenario::Parse accepts and
 * stores, and what UnplayedItems and ScenarioHelp tell the user about it. Tables of cases feed
 * parameterised tests that parse one text per case, then look at the success flag, a single field
 * or the list of unplayed items. The help tests read the item syntax back out of the printed text
 * and compare it per player. The last one goes the other way, building texts from the
 * ScenarioItems() table and parsing them, so that table and parser cannot drift apart. The cases
 * share no state and can run in any order.
 */
#include "simulator/scenario.h"

#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/param_name.h"

namespace brindle {
namespace {

// One text and the verdict expected for it. The pointers refer to string literals, which live as
// long as the program, so GoogleTest may copy the case freely.
struct ScenarioCase {
  const char* name;
  const char* text;
  // Decides two expectations at once: whether a scenario comes back and whether the error text
  // stays empty.
  bool valid;
};

class ScenarioParsing : public ::testing::TestWithParam<ScenarioCase> {};

// Success and error text must agree: an accepted text leaves the error empty, and a refused one
// has to explain itself. A parser that returned nothing without a message would pass the first
// check and fail the second.
TEST_P(ScenarioParsing, AcceptsKnownItemsOnly) {
  std::string error;
  const auto scenario = Scenario::Parse(GetParam().text, &error);
  EXPECT_EQ(scenario.has_value(), GetParam().valid);
  EXPECT_EQ(error.empty(), GetParam().valid) << error;
}

// Covers the grammar rather than the limits. An empty text is a scenario with no items, yet an
// empty item between two commas is an error, so code that splits the text must keep the two apart.
// A number has to fill its whole field: "busy=3x" fails although it starts with a valid 3. An item
// that needs a value fails without one, and a flag fails with one.
INSTANTIATE_TEST_SUITE_P(
    Texts, ScenarioParsing,
    ::testing::Values(ScenarioCase{"Empty", "", true}, ScenarioCase{"Ok", "ok", true},
                      ScenarioCase{"Combined", "busy=3:2,fail-read=4:2,latency=5", true},
                      ScenarioCase{"AllItems",
                                   "never-ready,chip-rev=0,fail-send=1,wrong-ack=0:3,"
                                   "error-after=2,stop-ack=3,remove-at=4",
                                   true},
                      ScenarioCase{"Unknown", "explode", false},
                      ScenarioCase{"MissingValue", "busy", false},
                      ScenarioCase{"ValueOnFlag", "never-ready=1", false},
                      ScenarioCase{"NotANumber", "busy=x", false},
                      ScenarioCase{"TrailingJunk", "busy=3x", false},
                      ScenarioCase{"RevisionTooLarge", "chip-rev=16", false},
                      ScenarioCase{"SendIndexIsOneBased", "fail-send=0", false},
                      ScenarioCase{"Negative", "latency=-1", false},
                      ScenarioCase{"EmptyItem", "ok,,busy=1", false}),
    testing::ParamName{});

// Each item's limits, from both sides: a bound that slips lets a typo through or refuses a
// value the help promises.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ScenarioParsing,
    ::testing::Values(ScenarioCase{"BusyAnyCount", "busy=1073741824", true},
                      ScenarioCase{"BusyCountAboveLimit", "busy=1073741825", false},
                      ScenarioCase{"BusyLargestState", "busy=1:255", true},
                      ScenarioCase{"BusyStateAboveByte", "busy=1:256", false},
                      ScenarioCase{"BusyEmptyState", "busy=3:", false},
                      ScenarioCase{"ChipRevLargest", "chip-rev=15", true},
                      ScenarioCase{"ChipRevTakesNoCount", "chip-rev=1:2", false},
                      ScenarioCase{"FailSendFirst", "fail-send=1", true},
                      ScenarioCase{"FailSendNoReports", "fail-send=1:0", true},
                      ScenarioCase{"FailSendCountAboveLimit", "fail-send=1:1073741825", false},
                      ScenarioCase{"FailReadIndexIsOneBased", "fail-read=0", false},
                      ScenarioCase{"FailReadFirst", "fail-read=1:1", true},
                      ScenarioCase{"WrongAckBlockZero", "wrong-ack=0", true},
                      ScenarioCase{"WrongAckNegativeCount", "wrong-ack=1:-1", false},
                      ScenarioCase{"ErrorAfterLastBlock", "error-after=65535", true},
                      ScenarioCase{"ErrorAfterPastBlockNumbers", "error-after=65536", false},
                      ScenarioCase{"StopAckLastBlock", "stop-ack=65535", true},
                      ScenarioCase{"StopAckPastBlockNumbers", "stop-ack=65536", false},
                      ScenarioCase{"RemoveAtLastBlock", "remove-at=65535", true},
                      ScenarioCase{"RemoveAtPastBlockNumbers", "remove-at=65536", false},
                      ScenarioCase{"RemoveAtTakesNoCount", "remove-at=1:1", false},
                      ScenarioCase{"LatencyLargest", "latency=60000", true},
                      ScenarioCase{"LatencyAboveMinute", "latency=60001", false},
                      ScenarioCase{"OkTakesNoValue", "ok=1", false},
                      ScenarioCase{"PlusSign", "latency=+5", false},
                      ScenarioCase{"TrailingComma", "ok,", true}),
    testing::ParamName{});

// Several items in one text must each reach their fields: "busy=3:2" splits at the colon into 3
// attempts and state 2, and "fail-read=4:2" into a start of 4 and a count of 2. Passing nullptr
// also shows that the error argument is optional. Being a plain TEST, it runs without a parameter,
// apart from the suites prefixed Texts/ and Bounds/.
TEST(ScenarioParsing, ReadsValues) {
  const auto s = Scenario::Parse("busy=3:2,fail-read=4:2,remove-at=7,latency=5", nullptr);
  // Has to be an ASSERT: the lines below dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->busy_attempts, 3);
  EXPECT_EQ(s->busy_state, 2);
  EXPECT_EQ(s->fail_read_at, 4);
  EXPECT_EQ(s->fail_read_count, 2);
  EXPECT_EQ(s->remove_at_block, 7);
  EXPECT_EQ(s->latency, std::chrono::milliseconds(5));
}

// Every item sets its own field and no other's.
struct ApplyCase {
  const char* name;
  const char* text;
  // Picks the field to compare, so one test body serves fields of different types. Only a lambda
  // that captures nothing and returns exactly int converts to this pointer type.
  int (*field)(const Scenario&);
  int value;
};

class ScenarioApplying : public ::testing::TestWithParam<ApplyCase> {};

// Parses the single item, then compares the chosen field with the expected number. Two rows may
// use the same text to look at different fields, as "busy=4" does for the attempts and the state.
TEST_P(ScenarioApplying, SetsTheItemsField) {
  const auto scenario = Scenario::Parse(GetParam().text, nullptr);
  ASSERT_TRUE(scenario);
  EXPECT_EQ(GetParam().field(*scenario), GetParam().value);
  // One item given, one row of the table marked (what the uhid device's refusal reads).
  EXPECT_EQ(std::popcount(scenario->given_items), 1);
}

// The unary plus promotes a narrow integer to int, and the casts do the same for bool and for
// millisecond counts; without them the lambda's return type would not match the field pointer.
// Some rows check what an item leaves alone: "busy=4" names no state, so busy_state stays 8, and
// "read-latency=2" must leave latency at 0.
INSTANTIATE_TEST_SUITE_P(
    Items, ScenarioApplying,
    ::testing::Values(
        ApplyCase{"Busy", "busy=4", [](const Scenario& s) { return s.busy_attempts; }, 4},
        ApplyCase{"BusyKeepsErrorState", "busy=4", [](const Scenario& s) { return +s.busy_state; },
                  8},
        ApplyCase{"BusyState", "busy=4:2", [](const Scenario& s) { return +s.busy_state; }, 2},
        ApplyCase{"NeverReady", "never-ready",
                  [](const Scenario& s) { return static_cast<int>(s.never_ready); }, 1},
        ApplyCase{"ChipRev", "chip-rev=9", [](const Scenario& s) { return +s.chip_revision; }, 9},
        ApplyCase{"FailSend", "fail-send=6", [](const Scenario& s) { return s.fail_send_at; }, 6},
        ApplyCase{"FailSendCount", "fail-send=6:3",
                  [](const Scenario& s) { return s.fail_send_count; }, 3},
        ApplyCase{"FailReadCount", "fail-read=2:5",
                  [](const Scenario& s) { return s.fail_read_count; }, 5},
        ApplyCase{"WrongAck", "wrong-ack=3", [](const Scenario& s) { return s.wrong_ack_block; },
                  3},
        ApplyCase{"WrongAckCount", "wrong-ack=3:4",
                  [](const Scenario& s) { return s.wrong_ack_count; }, 4},
        ApplyCase{"ErrorAfter", "error-after=2",
                  [](const Scenario& s) { return s.error_after_block; }, 2},
        ApplyCase{"StopAck", "stop-ack=5", [](const Scenario& s) { return s.stop_ack_block; }, 5},
        ApplyCase{"RemoveAt", "remove-at=7", [](const Scenario& s) { return s.remove_at_block; },
                  7},
        ApplyCase{"Latency", "latency=250",
                  [](const Scenario& s) { return static_cast<int>(s.latency.count()); }, 250},
        ApplyCase{"ReadLatency", "read-latency=2",
                  [](const Scenario& s) { return static_cast<int>(s.read_latency.count()); }, 2},
        ApplyCase{"ReadLatencyLeavesLatency", "read-latency=2",
                  [](const Scenario& s) { return static_cast<int>(s.latency.count()); }, 0}),
    testing::ParamName{});

// The items a player cannot play as written, and what it says instead.
struct PlayerCase {
  const char* name;
  const char* text;
  ScenarioPlayer player;
  // The complete messages in the order UnplayedItems returns them; empty when the player can play
  // the whole text.
  std::vector<std::string> unplayed;
};

class ScenarioPlayers : public ::testing::TestWithParam<PlayerCase> {};

TEST_P(ScenarioPlayers, NamesWhatThePlayerCannotPlay) {
  const auto scenario = Scenario::Parse(GetParam().text, nullptr);
  ASSERT_TRUE(scenario);
  EXPECT_EQ(UnplayedItems(*scenario, GetParam().player), GetParam().unplayed);
}

// Compared as a whole string, so a change to the simulator's wording has to be repeated here.
const std::string kUhidFailSend =
    "fail-send: the host cannot see a failed send over uhid; those reports are dropped";

// The same item gives different answers by player: fail-send is reported for Uhid but not for
// InProcess or Usb. In the first row, busy=1 stands beside it and must not be named, and the count
// of 3 still yields a single message.
INSTANTIATE_TEST_SUITE_P(
    Devices, ScenarioPlayers,
    ::testing::Values(
        PlayerCase{"UhidFailSend", "busy=1,fail-send=2:3", ScenarioPlayer::Uhid, {kUhidFailSend}},
        PlayerCase{"InProcessFailSend", "fail-send=2", ScenarioPlayer::InProcess, {}},
        PlayerCase{"UhidEverythingElse",
                   "ok,busy=1:2,never-ready,chip-rev=3,fail-read=1,wrong-ack=1,error-after=2,"
                   "stop-ack=3,remove-at=4,latency=5",
                   ScenarioPlayer::Uhid,
                   {}},
        PlayerCase{"UhidEmpty", "", ScenarioPlayer::Uhid, {}},
        // A USB gadget stalls the failed SET_REPORT: the host sees it.
        PlayerCase{"UsbFailSend", "busy=1,fail-send=2:3,remove-at=4", ScenarioPlayer::Usb, {}}),
    testing::ParamName{});

// std::getline drops the newline and yields no extra empty line after a final one, so "a\nb\n"
// gives two lines. Empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first word of each item line ("  busy=N[:STATE]  shows ...").
std::vector<std::string> ItemsOf(const std::string& help) {
  std::vector<std::string> items;
  for (const std::string& line : Lines(help)) {
    // An item line is indented by exactly two spaces; a deeper indent marks a line that is
    // skipped, as is the heading, which has no indent. The size check comes first so that line[2]
    // exists. For "  busy=N[:STATE]  shows" the next space is at index 16, so 14 characters are
    // taken from index 2. With no further space, substr stops at the end of the line.
    if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ')
      items.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return items;
}

TEST(ScenarioHelp, ListsEveryItemThePlayerPlays) {
  // Order counts, since whole vectors are compared: a new item must be added here at the place
  // where the help prints it.
  const std::vector<std::string> every = {"ok",
                                          "busy=N[:STATE]",
                                          "never-ready",
                                          "chip-rev=R",
                                          "fail-send=N[:C]",
                                          "fail-read=N[:C]",
                                          "wrong-ack=K[:C]",
                                          "error-after=K",
                                          "stop-ack=K",
                                          "remove-at=K",
                                          "latency=MS",
                                          "read-latency=MS"};
  EXPECT_EQ(ItemsOf(ScenarioHelp(ScenarioPlayer::InProcess, "--simulate=SCENARIO")), every);
  std::vector<std::string> uhid = every;
  // Derived from the full list, so the uhid help must drop just this item and keep the others in
  // the same order.
  std::erase(uhid, "fail-send=N[:C]");
  EXPECT_EQ(ItemsOf(ScenarioHelp(ScenarioPlayer::Uhid, "--scenario SCENARIO")), uhid);
  EXPECT_EQ(ItemsOf(ScenarioHelp(ScenarioPlayer::Usb, "--scenario SCENARIO")), every);
}

TEST(ScenarioHelp, NamesTheOptionAndTheBounds) {
  const std::string help = ScenarioHelp(ScenarioPlayer::InProcess, "--simulate=SCENARIO");
  // The option text given by the caller must appear unchanged in the heading, as each program
  // spells its option differently.
  EXPECT_TRUE(help.starts_with("Scenarios (--simulate=SCENARIO): comma-separated items")) << help;
  EXPECT_NE(help.find("chip-rev=R"), std::string::npos);
  // These ranges are the ones the Bounds cases hold the parser to, such as 15 accepted and 16
  // refused for chip-rev. Moving a limit means changing both places.
  EXPECT_NE(help.find("R 0 to 15"), std::string::npos) << help;
  EXPECT_NE(help.find("N from 1"), std::string::npos) << help;
  EXPECT_NE(help.find("; K 0 to 65535"), std::string::npos) << help;
  EXPECT_NE(help.find("; MS 0 to 60000"), std::string::npos) << help;
  // A terminal of 80 columns shows it without breaking lines.
  for (const std::string& line : Lines(help)) EXPECT_LE(line.size(), 79U) << line;
}

// What the help shows as an item's syntax is what the parser takes, with each value at its
// lowest bound.
TEST(ScenarioHelp, EveryItemShownParses) {
  // Walks the table itself, so an item added there is tried without a new case here.
  for (const ScenarioItem& item : ScenarioItems()) {
    std::string text(item.name);
    // An empty value name marks an item that takes no value, which is then tried as its bare name.
    // With a lowest value of 1 and a lowest count of 0, fail-send would be tried as
    // "fail-send=1:0".
    if (!item.value.name.empty()) text += "=" + std::to_string(item.value.min);
    if (!item.count.name.empty()) text += ":" + std::to_string(item.count.min);
    std::string error;
    EXPECT_TRUE(Scenario::Parse(text, &error)) << text << ": " << error;
  }
}

}  // namespace
}  // namespace brindle
