#include "engine/hex_id.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brindle
