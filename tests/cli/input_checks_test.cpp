// The checks the command line makes before it touches a device, called directly.
#include "cli/input_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/cli/cli_run.h"
#include "tests/common/param_name.h"

namespace brindle::cli {
namespace {

// Feeds each text of a table to ParseStrictHexId and compares the optional it returns with the one
// expected for that text.
struct IdCase {
  const char* name;
  std::string text;
  // Holds nullopt for a text that must be refused, so refusal stays distinct from the valid ID 0.
  std::optional<std::uint16_t> value;
};

class StrictHexId : public ::testing::TestWithParam<IdCase> {};

// Optionals compare by presence first: a refusal never equals an expected 0x0000.
TEST_P(StrictHexId, AcceptsOneToFourDigitsOnly) {
  EXPECT_EQ(ParseStrictHexId(GetParam().text), GetParam().value);
}

// The four-digit limit leaves out the prefix: "0x7A3E" passes, while "0x10000" has five digits and
// is one above 0xFFFF. The refused sign, leading-space and trailing-letter cases are texts strtoul
// would take, reading "7A3Ezz" as 0x7A3E.
INSTANTIATE_TEST_SUITE_P(
    Texts, StrictHexId,
    ::testing::Values(IdCase{"FourDigits", "7A3E", 0x7A3E}, IdCase{"LowerCase", "5c21", 0x5C21},
                      IdCase{"OneDigit", "1", 0x0001}, IdCase{"Prefix", "0x7A3E", 0x7A3E},
                      IdCase{"UpperPrefix", "0XFFFF", 0xFFFF}, IdCase{"ZeroIsAnId", "0", 0x0000},
                      IdCase{"Empty", "", std::nullopt}, IdCase{"BarePrefix", "0x", std::nullopt},
                      IdCase{"NotHex", "zz", std::nullopt}, IdCase{"Negative", "-1", std::nullopt},
                      IdCase{"Plus", "+1", std::nullopt},
                      IdCase{"FiveDigits", "10000", std::nullopt},
                      IdCase{"PrefixAndFiveDigits", "0x10000", std::nullopt},
                      IdCase{"TrailingLetters", "7A3Ezz", std::nullopt},
                      IdCase{"TwoIds", "7A3E5C21", std::nullopt},
                      IdCase{"LeadingSpace", " 7A3E", std::nullopt},
                      IdCase{"DoublePrefix", "0x0x1", std::nullopt}),
    testing::ParamName{});

}  // namespace
}  // namespace brindle::cli
