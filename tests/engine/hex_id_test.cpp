/*
 * Pins down two readers of hexadecimal IDs and the writer whose output both must read back.
 * ParseHexId is lenient: it takes the digits at the start of the text, gives 0 when there are none
 * and stays at 0xFFFFFFFF on overflow. ParseHexDigits is strict: it gives nullopt unless the whole
 * text is digits within the type's width.
 */
#include "engine/hex_id.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/device_connection.h"
#include "tests/common/param_name.h"

namespace brindle {
namespace {

struct HexIdCase {
  const char* name;
  const char* text;
  std::uint32_t value;
};

class HexIdParsing : public ::testing::TestWithParam<HexIdCase> {};

TEST_P(HexIdParsing, TakesLeadingHexDigits) {
  EXPECT_EQ(ParseHexId(GetParam().text), GetParam().value);
}

// A result of 0 does not tell a bad text from a real zero: in "0x7A3E" the first 0 is read as a
// digit and the x ends the number.
INSTANTIATE_TEST_SUITE_P(
    Texts, HexIdParsing,
    ::testing::Values(
        HexIdCase{"UpperCase", "7A3E", 0x7A3E}, HexIdCase{"LowerCase", "7a3e", 0x7A3E},
        HexIdCase{"LeadingZeros", "007A3E", 0x7A3E}, HexIdCase{"HexPrefixGivesZero", "0x7A3E", 0},
        HexIdCase{"LeadingSpaceGivesZero", " 7A3E", 0}, HexIdCase{"SignGivesZero", "+7A3E", 0},
        HexIdCase{"Empty", "", 0}, HexIdCase{"StopsAtFirstNonDigit", "5C21zz", 0x5C21},
        HexIdCase{"Largest32Bit", "FFFFFFFF", 0xFFFFFFFF},
        HexIdCase{"OverflowSaturates", "100000000", 0xFFFFFFFF},
        HexIdCase{"LongOverflowSaturates", "123456789ABCDEF0123", 0xFFFFFFFF},
        HexIdCase{"LeadingZerosDoNotOverflow", "000000000000007A3E", 0x7A3E}),
    testing::ParamName{});

// The shape both strict readers of IDs share (the command line adds its optional "0x"), and
// sysfs fields: the width follows the type, nothing but digits is taken.
TEST(HexDigitParsing, TakesOnlyDigitsUpToTheTypesWidth) {
  EXPECT_EQ(ParseHexDigits<std::uint16_t>("1"), 0x0001);
  EXPECT_EQ(ParseHexDigits<std::uint16_t>("FFFF"), 0xFFFF);
  // The limit counts digits, not value: 0x7A3E would fit 16 bits, but five digits are too many.
  EXPECT_EQ(ParseHexDigits<std::uint16_t>("07A3E"), std::nullopt);
  EXPECT_EQ(ParseHexDigits<std::uint32_t>("FFFFFFFF"), 0xFFFFFFFFU);
  EXPECT_EQ(ParseHexDigits<std::uint32_t>("00007a3e"), 0x7A3EU);
  EXPECT_EQ(ParseHexDigits<std::uint32_t>("100000000"), std::nullopt);
  // At most four characters each, so it is the content that is refused, not the length.
  for (const char* text : {"", "0x1", "+1", "-1", " 5C2", "5C2z"}) {
    EXPECT_EQ(ParseHexDigits<std::uint16_t>(text), std::nullopt) << '"' << text << '"';
    EXPECT_EQ(ParseHexDigits<std::uint32_t>(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(FormatHexId, WritesFourUpperCaseDigits) {
  EXPECT_EQ(FormatHexId(0x7A3E), "7A3E");
  EXPECT_EQ(FormatHexId(0x00c1), "00C1");
  // Read back by both readers as the same ID.
  EXPECT_EQ(ParseHexId(FormatHexId(kDefaultProductId)), kDefaultProductId);
  EXPECT_EQ(ParseHexDigits<std::uint16_t>(FormatHexId(kDefaultVendorId)), kDefaultVendorId);
}

}  // namespace
}  // namespace brindle
