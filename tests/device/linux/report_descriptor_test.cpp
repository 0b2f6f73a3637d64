/*
 * Checks ParseReportLengths, which gives the byte lengths of a HID report descriptor's input,
 * output and feature reports, or nothing when the descriptor is malformed. The builder functions
 * return descriptors that serve twice: as rows of the length table, and as seeds that the
 * robustness test mutates. An expected length is that of the largest report in its direction plus
 * one byte for the report ID, even when no ID is declared; a direction without reports has length
 * 0.
 */
#include "device/linux/report_descriptor.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/report_descriptor_bytes.h"

namespace brindle {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both lengths are in bytes. The name becomes the test's suffix, so it must be unique within its
// table.
struct LengthCase {
  const char* name;
  Bytes descriptor;
  std::uint16_t input;
  std::uint16_t output;
};

// Input is 8 + 8 + 6 x 8 = 64 bits, so 9 bytes with the ID byte; output is 5 + 3 = 8 bits, so 2
// bytes.
Bytes BootKeyboard() {
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,              // Generic Desktop, Keyboard
          0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,  // modifier usages
          0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  // 8 x 1 bit modifiers
          0x95, 0x01, 0x75, 0x08, 0x81, 0x01,              // reserved byte
          0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,  // 5 LEDs
          0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03,  //
          0x91, 0x01,                                      // LED padding
          0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,  // 6 key codes
          0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  //
          0xC0};
}

// Report 1: three buttons, padding, X, Y, wheel. Report 2: a 16-bit consumer control.
Bytes MouseWithConsumerControl() {
  // Report 1 takes 3 + 5 + 3 x 8 = 32 bits, so 5 bytes with its ID; report 2 takes 16 bits, so 3.
  // The larger one is the result.
  return {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09,
          0x19, 0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
          0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38,
          0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xC0, 0xC0, 0x05, 0x0C,
          0x09, 0x01, 0xA1, 0x01, 0x85, 0x02, 0x15, 0x00, 0x26, 0xFF, 0x03, 0x19, 0x00, 0x2A,
          0xFF, 0x03, 0x75, 0x10, 0x95, 0x01, 0x81, 0x00, 0xC0};
}

// 4 bytes, then 8 words inside Push/Pop, then 4 bytes again with the restored globals.
Bytes PushPop() {
  // 0xA4 pushes and 0xB4 pops. The last Input item follows the pop directly, so it counts 4 x 8
  // bits again; without the restore it would add another 16 bytes.
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x04, 0x81,
          0x02, 0xA4, 0x75, 0x10, 0x95, 0x08, 0x81, 0x02, 0xB4, 0x81, 0x02, 0xC0};
}

// A long item whose data would read as "Report Count 64" if taken for a short item.
Bytes WithLongItem() {
  // 0xFE opens the long item, 0x02 is its data length and 0x10 its tag, so 0x95 0x40 is skipped
  // and the count stays 2.
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95,
          0x02, 0xFE, 0x02, 0x10, 0x95, 0x40, 0x81, 0x02, 0xC0};
}

// Report 3 in two collections: 2 bytes and 3 bytes add up to one 5-byte report.
Bytes OneIdInTwoCollections() {
  // The second collection sets no report size: the 8 bits from the first still hold, since globals
  // outlast a collection.
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x75, 0x08, 0x95, 0x02, 0x81,
          0x02, 0xC0, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x03, 0x95, 0x03, 0x81, 0x02, 0xC0};
}

class InputLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(InputLengthTest, CountsBytesWithTheReportIdByte) {
  const auto lengths = ParseReportLengths(GetParam().descriptor);
  ASSERT_TRUE(lengths.has_value());
  EXPECT_EQ(lengths->input, GetParam().input);
  EXPECT_EQ(lengths->output, GetParam().output);
}

// BitsRoundedUp: 13 x 1 bit fills 2 bytes, plus the ID byte. FourByteCount: prefix 0x97 carries
// four data bytes, lowest first, so the count is 256. Empty input is valid and merely has no
// reports.
INSTANTIATE_TEST_SUITE_P(
    RealShapes, InputLengthTest,
    ::testing::Values(
        LengthCase{"Brindle",
                   Bytes(kBrindleReportDescriptor.begin(), kBrindleReportDescriptor.end()), 8,
                   1030},
        LengthCase{"BootKeyboardWithoutIds", BootKeyboard(), 9, 2},
        LengthCase{"LargestOfSeveralReports", MouseWithConsumerControl(), 5, 0},
        LengthCase{"PushPopRestoresGlobals", PushPop(), 1 + 4 + 16 + 4, 0},
        LengthCase{"LongItemSkipped", WithLongItem(), 3, 0},
        LengthCase{"OneIdAcrossCollections", OneIdInTwoCollections(), 6, 0},
        LengthCase{"BitsRoundedUp", {0x75, 0x01, 0x95, 0x0D, 0x81, 0x02}, 3, 0},
        LengthCase{"FourByteCount", {0x75, 0x08, 0x97, 0x00, 0x01, 0x00, 0x00, 0x81, 0x02}, 257, 0},
        LengthCase{"OutputOnly", {0x85, 0x01, 0x75, 0x08, 0x95, 0x04, 0x91, 0x02}, 0, 5},
        LengthCase{"Empty", {}, 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

struct MalformedCase {
  const char* name;
  Bytes descriptor;
};

class MalformedDescriptorTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedDescriptorTest, GivesNothing) {
  EXPECT_FALSE(ParseReportLengths(GetParam().descriptor).has_value());
}

// 0x96 announces two data bytes and has one. 0x86 0x00 0x01 is ID 256, which does not fit the one
// ID byte. ReportTooLong asks for 65535 x 65535 bits, some 536 million bytes.
INSTANTIATE_TEST_SUITE_P(
    Faults, MalformedDescriptorTest,
    ::testing::Values(
        MalformedCase{"TruncatedShortItem", {0x75, 0x08, 0x96, 0x05}},
        MalformedCase{"TruncatedLongItemHeader", {0xFE, 0x02}},
        MalformedCase{"TruncatedLongItemData", {0xFE, 0x05, 0x10, 0x01, 0x02}},
        MalformedCase{"ReportIdZero", {0x85, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}},
        MalformedCase{"ReportIdAboveByte", {0x86, 0x00, 0x01}},
        MalformedCase{"PopWithoutPush", {0x75, 0x08, 0xB4}},
        MalformedCase{"ReportTooLong",
                      {0x77, 0xFF, 0xFF, 0x00, 0x00, 0x97, 0xFF, 0xFF, 0x00, 0x00, 0x81, 0x02}}),
    [](const auto& row) { return std::string(row.param.name); });

// Pushes left open at the end are no error in themselves: 64 are accepted, and only the 65th is
// refused.
TEST(ReportDescriptorTest, PushesBeyondTheDepthLimitAreRefused) {
  Bytes deep(65, 0xA4);
  EXPECT_FALSE(ParseReportLengths(deep).has_value());
  deep.pop_back();
  EXPECT_TRUE(ParseReportLengths(deep).has_value());
}

// Mutated real descriptors and random bytes: the parser must neither crash nor read out of
// bounds (the sanitizer builds watch that), and an empty long item appended to a descriptor
// it accepts must not change the answer.
TEST(ReportDescriptorRobustnessTest, SurvivesMutatedAndRandomInput) {
  const std::vector<Bytes> seeds = {
      Bytes(kBrindleReportDescriptor.begin(), kBrindleReportDescriptor.end()),
      BootKeyboard(),
      MouseWithConsumerControl(),
      PushPop(),
      WithLongItem(),
      OneIdInTwoCollections()};
  std::mt19937 random(20240611);
  // The bound must be at least 1, as bound - 1 would wrap round at 0.
  auto pick = [&random](std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random);
  };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes;
    if (round % 4 == 3) {
      bytes.resize(pick(64));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(pick(256));
    } else {
      bytes = seeds[pick(seeds.size())];
      // Erasing and cutting can empty the descriptor, which leaves pick no position to choose, so
      // the loop ends there.
      for (std::size_t edits = 1 + pick(4); edits > 0 && !bytes.empty(); --edits) {
        const std::size_t at = pick(bytes.size());
        switch (pick(4)) {
          case 0:
            bytes[at] = static_cast<std::uint8_t>(pick(256));
            break;
          case 1:
            bytes[at] ^= static_cast<std::uint8_t>(1U << pick(8));
            break;
          case 2:
            bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          default:
            bytes.resize(at);
            break;
        }
      }
    }
    const auto lengths = ParseReportLengths(bytes);
    if (!lengths) continue;
    ++accepted;
    Bytes extended = bytes;
    // An accepted descriptor ends on an item boundary, so these bytes are read as a long item with
    // data length 0.
    extended.insert(extended.end(), {0xFE, 0x00, 0x00});
    const auto again = ParseReportLengths(extended);
    ASSERT_TRUE(again.has_value()) << "round " << round;
    EXPECT_EQ(again->input, lengths->input) << "round " << round;
    EXPECT_EQ(again->output, lengths->output) << "round " << round;
    EXPECT_EQ(again->feature, lengths->feature) << "round " << round;
  }
  // Mutations keep many descriptors valid; a parser refusing them all would be broken.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace brindle
