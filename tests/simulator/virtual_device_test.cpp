#include "simulator/virtual_device.h"

#include <gtest/gtest.h>

#include "engine/device_connection.h"
#include "simulator/virtual_link.h"
#include "tests/common/param_name.h"
#include "tests/engine/job_fakes.h"

namespace brindle {
namespace {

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

// `latency` delays every report; `read-latency` only the status reads, on top of it, as a USB
// device answers them a frame or more later while the host's output reports are queued.
struct LatencyCase {
  const char* name;
  const char* scenario;
  int send_ms;  // at least this long, else shorter than the read's own delay
  int read_ms;
};

class VirtualDeviceLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(VirtualDeviceLatency, DelaysTheReportsItsScenarioNames) {
  const auto& c = GetParam();
  VirtualDeviceConnection device(*Scenario::Parse(c.scenario, nullptr));
  const auto timed = [](const auto& operation) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(operation());
    return std::chrono::steady_clock::now() - start;
  };
  const auto send = timed([&device] { return device.SendOutputReport(Block(0, 10)); });
  std::array<std::uint8_t, kStatusReportSize> status{};
  status[0] = kReportId;
  const auto read = timed([&device, &status] { return device.ReadInputReport(status); });
  EXPECT_GE(read, std::chrono::milliseconds(c.read_ms));
  if (c.send_ms > 0) {
    EXPECT_GE(send, std::chrono::milliseconds(c.send_ms));
  } else {
    EXPECT_LT(send, std::chrono::milliseconds(c.read_ms));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, VirtualDeviceLatency,
    ::testing::Values(LatencyCase{"EveryReport", "latency=150", 150, 150},
                      LatencyCase{"StatusReadsOnly", "read-latency=150", 0, 150},
                      LatencyCase{"ReadsAddBothDelays", "latency=100,read-latency=150", 100, 250}),
    testing::ParamName{});

TEST(VirtualDeviceModel, IgnoresOutOfOrderBlockAndKeepsExpectedNumber) {
  VirtualDeviceModel model(Scenario{});
  std::array<std::uint8_t, 8> status{};
  ASSERT_TRUE(model.OnOutputReport(Block(0, 4)));
  ASSERT_TRUE(model.OnOutputReport(Block(5, 4)));
  ASSERT_TRUE(model.OnStatusRequest(status));
  EXPECT_EQ(DecodeStatus(status).next_block, 1);
  EXPECT_EQ(model.received_bytes(), 4u);
}

// The device's digest is what the command line compares with the whole image's: blocks
// taken in pieces, a block sent again and one out of order counted once or not at all.
TEST(VirtualDeviceModel, DigestOfTheBlocksTakenMatchesTheWholeImage) {
  std::vector<std::uint8_t> image(2 * kBlockDataSize + 100);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const auto block = [&](std::uint16_t number) {
    const std::size_t first = std::size_t{number} * kBlockDataSize;
    const std::size_t length = std::min<std::size_t>(kBlockDataSize, image.size() - first);
    OutputReport report{};
    EncodeDnload(report, number, std::span<const std::uint8_t>(image).subspan(first, length));
    return report;
  };
  VirtualDeviceModel model(Scenario{});
  for (const std::uint16_t number : {0, 1, 1, 3, 2})
    ASSERT_TRUE(model.OnOutputReport(block(number)));
  EXPECT_EQ(model.received_bytes(), image.size());
  EXPECT_EQ(model.received_digest(), ContentDigest::Of(image));
  image.back() ^= 1;
  EXPECT_NE(model.received_digest(), ContentDigest::Of(image));
}

// A USB gadget must stall a failed SET_REPORT before it reads the data: it asks first, then
// the model counts the refused report as a send.
TEST(VirtualDeviceModel, TellsAheadWhichSendFails) {
  VirtualDeviceModel model(*Scenario::Parse("fail-send=2:2", nullptr));
  std::vector<bool> fails;
  for (int send = 1; send <= 4; ++send) {
    fails.push_back(model.NextSendFails());
    EXPECT_EQ(model.OnOutputReport(fails.back() ? std::span<const std::uint8_t>{} : Block(0, 4)),
              !fails.back());
  }
  EXPECT_EQ(fails, (std::vector<bool>{false, true, true, false}));
}

// The kernel's requests at bind are answered with a peek, which must not use up the
// scenario's reads: the program's first read is still the first busy one.
TEST(VirtualDeviceModel, PeekedStatusCountsNoRead) {
  VirtualDeviceModel model(*Scenario::Parse("busy=1,fail-read=1", nullptr));
  std::array<std::uint8_t, 8> status{};
  model.PeekStatus(status);
  model.PeekStatus(status);
  EXPECT_EQ(DecodeStatus(status).state, STATE_dfuIDLE);
  EXPECT_FALSE(model.OnStatusRequest(status));
  ASSERT_TRUE(model.OnStatusRequest(status));
  EXPECT_EQ(DecodeStatus(status).state, STATE_dfuERROR);
}

TEST(VirtualDeviceFinder, MatchesOnlyItsOwnIds) {
  VirtualDeviceFinder finder(Scenario{});
  testing::StringLog log;
  EXPECT_EQ(finder.Find(kDefaultVendorId, kDefaultProductId + 1, log), nullptr);
  EXPECT_EQ(finder.Find(kDefaultVendorId + 0x10000, kDefaultProductId, log), nullptr);
  EXPECT_EQ(log.text(), "Enum device over\r\nEnum device over\r\n");
  EXPECT_NE(finder.Find(kDefaultVendorId, kDefaultProductId, log), nullptr);
  EXPECT_NE(finder.last_connection(), nullptr);
}

}  // namespace
}  // namespace brindle
