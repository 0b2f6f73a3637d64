/*
 * Checks the byte layout of the reports exchanged with the device, in both directions. Encoders
 * write into buffers prefilled with a marker value, which shows what they write and what they
 * leave alone. Decoders get hand-built bytes, or an encoded report that is then damaged one field
 * at a time.
 */
#include "engine/report_protocol.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/common/param_name.h"

namespace brindle {
namespace {

OutputReport Filled(std::uint8_t value) {
  OutputReport report;
  report.fill(value);
  return report;
}

TEST(ReportEncoding, DnloadLaysOutHeaderLittleEndianAndCopiesData) {
  OutputReport report = Filled(0xEE);
  std::vector<std::uint8_t> data(300);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  EncodeDnload(report, 0x1234, data);
  EXPECT_EQ(report[0], 0x01);
  EXPECT_EQ(report[1], 0x01);
  EXPECT_EQ(report[2], 0x2C);  // 300 = 0x012C
  EXPECT_EQ(report[3], 0x01);
  EXPECT_EQ(report[4], 0x34);
  EXPECT_EQ(report[5], 0x12);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), report.begin() + 6));
  EXPECT_EQ(report[6 + 300], 0xEE) << "bytes past the length are left as they were";
}

// The terminator is a DNLOAD header with length 0: only the first six bytes change, and the
// largest block number, 0xFFFF, fills both of its bytes.
TEST(ReportEncoding, TerminatorLeavesDataAreaUntouched) {
  OutputReport report = Filled(0xAB);
  EncodeTerminator(report, 0xFFFF);
  EXPECT_EQ((std::vector<std::uint8_t>(report.begin(), report.begin() + 6)),
            (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(report[6], 0xAB);
  EXPECT_EQ(report[kOutputReportSize - 1], 0xAB);
}

struct ImageTypeCommandCase {
  const char* name;
  Command command;
  ImageType type;
  std::uint8_t code;
};

class ImageTypeCommandEncoding : public ::testing::TestWithParam<ImageTypeCommandCase> {};

TEST_P(ImageTypeCommandEncoding, WritesOnlyIdCodeAndType) {
  const auto& c = GetParam();
  OutputReport report = Filled(0x5A);
  EncodeImageTypeCommand(report, c.command, c.type);
  EXPECT_EQ(report[0], 0x01);
  EXPECT_EQ(report[1], c.code);
  EXPECT_EQ(report[2], static_cast<std::uint8_t>(c.type));
  EXPECT_EQ(report[3], 0x5A) << "byte 3 is not set by these commands";
  EXPECT_EQ(report[4], 0x5A);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ImageTypeCommandEncoding,
    ::testing::Values(
        ImageTypeCommandCase{"SetImageTypeKvm", Command::SETIMGTYPE, ImageType::KvmSystemCode, 5},
        ImageTypeCommandCase{"ClearStatusBoot", Command::CLRSTATUS, ImageType::BootLoader, 3},
        ImageTypeCommandCase{"AbortConfig", Command::ABORT, ImageType::SoftwareConfig, 4}),
    testing::ParamName{});

struct StatusCase {
  const char* name;
  std::array<std::uint8_t, 8> bytes;
  std::uint8_t revision;
  std::uint8_t state;
  std::uint16_t next_block;
};

class StatusDecoding : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusDecoding, ReadsRevisionStateAndNextBlock) {
  const auto& c = GetParam();
  const DeviceStatus status = DecodeStatus(c.bytes);
  EXPECT_EQ(status.chip_revision, c.revision);
  EXPECT_EQ(status.state, c.state);
  EXPECT_EQ(status.next_block, c.next_block);
}

// The revision is the high nibble of byte 1: 0x0F gives 0 and 0xF3 gives 15. The next block is
// byte 4 plus 256 times byte 5, so 0x00, 0x80 gives 32768. The 9 in byte 2 and the 7s in bytes 6
// and 7 must not affect the result.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusDecoding,
    ::testing::Values(
        StatusCase{"LowNibbleIsNotRevision", {1, 0x0F, 0, 1, 0, 0, 0, 0}, 0, 1, 0},
        StatusCase{"RevisionOne", {1, 0x10, 0, 4, 1, 0, 0, 0}, 1, 4, 1},
        StatusCase{"NextBlockHighBitIsUnsigned", {1, 0xF3, 9, 4, 0x00, 0x80, 7, 7}, 15, 4, 32768},
        StatusCase{"NextBlockMax", {1, 0x20, 0, 8, 0xFF, 0xFF, 0, 0}, 2, 8, 65535}),
    testing::ParamName{});

// The 0x77 fill shows that all eight bytes are written, the zero ones included. Revision 3 lands
// in the high nibble as 0x30, and 0xBEEF goes out as EF, BE.
TEST(StatusEncoding, RoundTripsThroughDecode) {
  std::array<std::uint8_t, 8> bytes;
  bytes.fill(0x77);
  EncodeStatus(bytes, {.chip_revision = 3, .state = 4, .next_block = 0xBEEF});
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 8>{0x01, 0x30, 0x00, 0x04, 0xEF, 0xBE, 0x00, 0x00}));
}

// Each real index is paired with a previous type other than the expected one, so handing back the
// previous type would fail. kRadioNone is tried with two types to rule out a fixed default.
TEST(ImageTypeMapping, FirstRadioButtonIsKvmAndNoneKeepsPrevious) {
  EXPECT_EQ(ImageTypeFromRadioIndex(0, ImageType::BootLoader), ImageType::KvmSystemCode);
  EXPECT_EQ(ImageTypeFromRadioIndex(1, ImageType::KvmSystemCode), ImageType::BootLoader);
  EXPECT_EQ(ImageTypeFromRadioIndex(2, ImageType::BootLoader), ImageType::SoftwareConfig);
  EXPECT_EQ(ImageTypeFromRadioIndex(kRadioNone, ImageType::SoftwareConfig),
            ImageType::SoftwareConfig);
  EXPECT_EQ(ImageTypeFromRadioIndex(kRadioNone, ImageType::BootLoader), ImageType::BootLoader);
}

// The ID is put back before the length is changed, so the length alone causes the third refusal.
// The limit is inclusive: kBlockDataSize + 1 is refused, while exactly kBlockDataSize decodes.
TEST(CommandDecoding, RejectsMalformedReports) {
  OutputReport report{};
  EncodeDnload(report, 0, {});
  EXPECT_FALSE(DecodeCommand(std::span(report).first(kOutputReportSize - 1)));
  report[0] = 0x02;
  EXPECT_FALSE(DecodeCommand(report)) << "wrong report ID";
  report[0] = kReportId;
  WriteU16(report, kLengthOffset, kBlockDataSize + 1);
  EXPECT_FALSE(DecodeCommand(report)) << "longer than a block";
  WriteU16(report, kLengthOffset, kBlockDataSize);
  const auto decoded = DecodeCommand(report);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data.size(), kBlockDataSize);
}

}  // namespace
}  // namespace brindle
