#include <gtest/gtest.h>

#include <deque>

#include "cli/device_options.h"
#include "simulator/virtual_link.h"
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

// An add event after `after`; with none left, the whole timeout passes without one.
struct Arrival {
  std::chrono::milliseconds after;
};

class ScriptedArrivals final : public ArrivalWaiter {
 public:
  ScriptedArrivals(FakeClock& clock, std::vector<Arrival> script)
      : clock_(clock), script_(script.begin(), script.end()) {}
  bool WaitForArrival(std::chrono::milliseconds timeout) override {
    timeouts.push_back(timeout);
    if (script_.empty() || script_.front().after > timeout) {
      clock_.Sleep(timeout);
      return false;
    }
    clock_.Sleep(script_.front().after);
    script_.pop_front();
    return true;
  }
  std::vector<std::chrono::milliseconds> timeouts;

 private:
  FakeClock& clock_;
  std::deque<Arrival> script_;
};

struct WaitCase {
  const char* name;
  std::chrono::milliseconds wait;
  bool monitor;  // false: no monitor could be made
  std::vector<Arrival> arrivals;
  int appears_on;  // the search that finds it; 0: never
  bool found;
  int searches;
  std::vector<std::chrono::milliseconds> timeouts;  // what each wait was bounded by
  const char* log;
};

class WaitingFinderTest : public ::testing::TestWithParam<WaitCase> {};

// Searches once, then only when an interface was added, and never waits past its bound;
// earlier searches stay silent, only the last one logs its lines.
TEST_P(WaitingFinderTest, SearchesOnArrivalsUntilFoundOrTheWaitIsOver) {
  AppearingFinder inner(GetParam().appears_on);
  FakeClock clock;
  ScriptedArrivals arrivals(clock, GetParam().arrivals);
  cli::WaitingFinder finder(inner, GetParam().wait, clock,
                            GetParam().monitor ? &arrivals : nullptr);
  StringLog log;
  const auto connection = finder.Find(kDefaultVendorId, kDefaultProductId, log);
  EXPECT_EQ(connection != nullptr, GetParam().found);
  EXPECT_EQ(inner.searches, GetParam().searches);
  EXPECT_EQ(arrivals.timeouts, GetParam().timeouts);
  EXPECT_EQ(log.text(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitingFinderTest,
    ::testing::Values(
        WaitCase{"NoWaitSearchesOnce", 0ms, true, {}, 0, false, 1, {}, "Enum device over\r\n"},
        WaitCase{"ThereAtOnce", 5000ms, true, {}, 1, true, 1, {}, ""},
        WaitCase{"AppearsWhileWaiting", 5000ms, true, {{1200ms}}, 2, true, 2, {5000ms}, ""},
        WaitCase{"AnotherDeviceFirst",
                 5000ms,
                 true,
                 {{1000ms}, {500ms}},
                 3,
                 true,
                 3,
                 {5000ms, 4000ms},
                 ""},
        WaitCase{"NeverAppears", 1000ms, true, {}, 0, false, 2, {1000ms}, "Enum device over\r\n"},
        WaitCase{"AppearsAndVanishesAtOnce",
                 1000ms,
                 true,
                 {{300ms}},
                 0,
                 false,
                 3,
                 {1000ms, 700ms},
                 "Enum device over\r\n"},
        WaitCase{"NoMonitorSearchesOnce",
                 5000ms,
                 false,
                 {{10ms}},
                 2,
                 false,
                 1,
                 {},
                 "Enum device over\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace brindle::testing
