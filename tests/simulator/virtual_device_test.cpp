#include "simulator/virtual_device.h"

#include <gtest/gtest.h>

#include "simulator/virtual_link.h"
#include "tests/engine/job_fakes.h"
#include "tests/common/param_name.h"

namespace brindle {
namespace {

struct ScenarioCase {
  const char* name;
  const char* text;
  bool valid;
};

class ScenarioParsing : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(ScenarioParsing, AcceptsKnownItemsOnly) {
  std::string error;
  const auto scenario = Scenario::Parse(GetParam().text, &error);
  EXPECT_EQ(scenario.has_value(), GetParam().valid);
  EXPECT_EQ(error.empty(), GetParam().valid) << error;
}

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

TEST(ScenarioParsing, ReadsValues) {
  const auto s = Scenario::Parse("busy=3:2,fail-read=4:2,remove-at=7,latency=5", nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->busy_attempts, 3);
  EXPECT_EQ(s->busy_state, 2);
  EXPECT_EQ(s->fail_read_at, 4);
  EXPECT_EQ(s->fail_read_count, 2);
  EXPECT_EQ(s->remove_at_block, 7);
  EXPECT_EQ(s->latency, std::chrono::milliseconds(5));
}

OutputReport Block(std::uint16_t number, std::uint16_t length) {
  OutputReport report{};
  std::vector<std::uint8_t> data(length, 0x42);
  EncodeDnload(report, number, data);
  return report;
}

TEST(VirtualDeviceConnection, RemovalFailsOperationsAndNotifiesOnce) {
  VirtualDeviceConnection device(*Scenario::Parse("remove-at=1", nullptr));
  int notified = 0;
  device.SetRemovalHandler([&notified] { ++notified; });
  std::array<std::uint8_t, 8> status{};
  EXPECT_TRUE(device.SendOutputReport(Block(0, 10)));
  EXPECT_FALSE(device.SendOutputReport(Block(1, 10)));
  EXPECT_FALSE(device.ReadInputReport(status));
  EXPECT_FALSE(device.SendOutputReport(Block(1, 10)));
  EXPECT_EQ(notified, 1);
}

TEST(VirtualDeviceConnection, ClosedLinkFailsEveryOperation) {
  VirtualDeviceConnection device(Scenario{});
  std::array<std::uint8_t, 8> status{};
  status[0] = kReportId;
  ASSERT_TRUE(device.ReadInputReport(status));
  device.Close();
  device.Close();
  EXPECT_FALSE(device.ReadInputReport(status));
  EXPECT_FALSE(device.SendOutputReport(Block(0, 1)));
}

TEST(VirtualDeviceModel, IgnoresOutOfOrderBlockAndKeepsExpectedNumber) {
  VirtualDeviceModel model(Scenario{});
  std::array<std::uint8_t, 8> status{};
  ASSERT_TRUE(model.OnOutputReport(Block(0, 4)));
  ASSERT_TRUE(model.OnOutputReport(Block(5, 4)));
  ASSERT_TRUE(model.OnStatusRequest(status));
  EXPECT_EQ(DecodeStatus(status).next_block, 1);
  EXPECT_EQ(model.received_bytes(), 4u);
}

TEST(VirtualDeviceFinder, MatchesOnlyItsOwnIds) {
  VirtualDeviceFinder finder(Scenario{});
  testing::StringLog log;
  EXPECT_EQ(finder.Find(0x7A3E, 0x5C22, log), nullptr);
  EXPECT_EQ(finder.Find(0x17A3E, 0x5C21, log), nullptr);
  EXPECT_EQ(log.text(), "Enum device over\r\nEnum device over\r\n");
  EXPECT_NE(finder.Find(0x7A3E, 0x5C21, log), nullptr);
  EXPECT_NE(finder.last_connection(), nullptr);
}

}  // namespace
}  // namespace brindle
