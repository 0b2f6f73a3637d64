#include "device/linux/hidraw_arrival_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "device/linux/hid_device_finder.h"
#include "engine/system_clock.h"
#include "tests/device/linux/umockdev_fixture.h"
#include "tests/engine/job_fakes.h"

namespace brindle::testing {
namespace {

using namespace std::chrono_literals;

class ArrivalMonitorTest : public UmockdevTest {
 protected:
  void SetUp() override {
    UmockdevTest::SetUp();
    std::string error;
    monitor_ = HidrawArrivalMonitor::Open(HidrawArrivalMonitor::Source::Udev, &error);
    ASSERT_NE(monitor_, nullptr) << error;
  }
  void TearDown() override {
    monitor_.reset();
    UmockdevTest::TearDown();
  }

  // A monitor opened after the device's own add event, which it therefore never sees.
  static std::unique_ptr<HidrawArrivalMonitor> OpenedAfterItsAdd() {
    std::string error;
    auto monitor = HidrawArrivalMonitor::Open(HidrawArrivalMonitor::Source::Udev, &error);
    EXPECT_NE(monitor, nullptr) << error;
    return monitor;
  }

  std::unique_ptr<HidrawArrivalMonitor> monitor_;
};

// umockdev announces an added device with an add uevent, as the kernel does.
TEST_F(ArrivalMonitorTest, AddEventWakesTheWait) {
  EmulatedHidraw device(EmulatedHidraw::Identity{});
  testbed().Add(0, device);
  EXPECT_TRUE(monitor_->WaitForArrival(10s));
}

TEST_F(ArrivalMonitorTest, OtherEventsDoNotWakeItAndTheWaitEndsAtItsBound) {
  EmulatedHidraw device(EmulatedHidraw::Identity{});
  const std::string syspath = testbed().Add(0, device);
  auto monitor = OpenedAfterItsAdd();
  ASSERT_NE(monitor, nullptr);
  testbed().SendUevent(syspath, "change");
  testbed().SendUevent(syspath, "remove");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(monitor->WaitForArrival(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // An add after them still wakes it.
  testbed().SendUevent(syspath, "add");
  EXPECT_TRUE(monitor->WaitForArrival(10s));
}

// A station lists its devices again only when one comes or goes: a removal wakes this wait,
// a change event does not.
TEST_F(ArrivalMonitorTest, ChangeWaitWakesOnRemovalToo) {
  EmulatedHidraw device(EmulatedHidraw::Identity{});
  const std::string syspath = testbed().Add(0, device);
  auto monitor = OpenedAfterItsAdd();
  ASSERT_NE(monitor, nullptr);
  testbed().SendUevent(syspath, "change");
  EXPECT_FALSE(monitor->WaitForChange(300ms));
  testbed().SendUevent(syspath, "remove");
  EXPECT_TRUE(monitor->WaitForChange(10s));
  testbed().SendUevent(syspath, "add");
  EXPECT_TRUE(monitor->WaitForChange(10s));
}

}  // namespace
}  // namespace brindle::testing
