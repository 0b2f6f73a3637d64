#include <gtest/gtest.h>

#include "cli/device_options.h"
#include "device/virtual_link.h"
#include "tests/engine/job_fakes.h"

namespace brindle::testing {
namespace {

using namespace std::chrono_literals;

// Finds nothing until its nth search, logging as a real search does.
class AppearingFinder final : public DeviceFinder {
 public:
  explicit AppearingFinder(int appears_on) : appears_on_(appears_on) {}
  std::shared_ptr<DeviceConnection> Find(std::uint32_t, std::uint32_t, StatusLog& log) override {
    if (++searches == appears_on_) return std::make_shared<VirtualDeviceConnection>(Scenario{});
    log.Append("Enum device over\r\n");
    return nullptr;
  }
  int searches = 0;

 private:
  int appears_on_;
};

struct WaitCase {
  const char* name;
  std::chrono::milliseconds wait;
  int appears_on;  // 0: never
  bool found;
  int searches;
  const char* log;
};

class WaitingFinderTest : public ::testing::TestWithParam<WaitCase> {};

// Earlier searches stay silent; only the last one, at the end of the wait, logs its lines.
TEST_P(WaitingFinderTest, SearchesAgainUntilFoundOrTheWaitIsOver) {
  AppearingFinder inner(GetParam().appears_on);
  FakeClock clock;
  cli::WaitingFinder finder(inner, GetParam().wait, clock);
  StringLog log;
  const auto connection = finder.Find(kDefaultVendorId, kDefaultProductId, log);
  EXPECT_EQ(connection != nullptr, GetParam().found);
  EXPECT_EQ(inner.searches, GetParam().searches);
  EXPECT_EQ(log.text(), GetParam().log);
  for (const auto pause : clock.sleeps) EXPECT_LE(pause, 250ms);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitingFinderTest,
    ::testing::Values(WaitCase{"NoWaitSearchesOnce", 0ms, 0, false, 1, "Enum device over\r\n"},
                      WaitCase{"AppearsWhileWaiting", 5000ms, 3, true, 3, ""},
                      WaitCase{"NeverAppears", 1000ms, 0, false, 5, "Enum device over\r\n"},
                      WaitCase{"ShortWaitEndsOnTime", 100ms, 0, false, 2, "Enum device over\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brindle::testing
