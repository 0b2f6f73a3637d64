#include "device/hidraw_arrival_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "device/hid_device_finder.h"
#include "engine/system_clock.h"
#include "tests/device/umockdev_fixture.h"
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
  std::string error;
  // Opened after the device's own add event.
  auto monitor = HidrawArrivalMonitor::Open(HidrawArrivalMonitor::Source::Udev, &error);
  ASSERT_NE(monitor, nullptr) << error;
  testbed().SendUevent(syspath, "change");
  testbed().SendUevent(syspath, "remove");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(monitor->WaitForArrival(300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // An add after them still wakes it.
  testbed().SendUevent(syspath, "add");
  EXPECT_TRUE(monitor->WaitForArrival(10s));
}

// Plugs in the next device each time the wait begins, then waits on the real monitor: the
// device appears while the finder waits, on the same thread (libudev is not shared across
// threads here).
class PluggingWaiter final : public ArrivalWaiter {
 public:
  PluggingWaiter(HidrawTestbed& testbed, ArrivalWaiter& monitor,
                 std::vector<EmulatedHidraw*> devices)
      : testbed_(testbed), monitor_(monitor), devices_(std::move(devices)) {}
  bool WaitForArrival(std::chrono::milliseconds timeout) override {
    if (next_ < devices_.size()) {
      testbed_.Add(static_cast<int>(next_), *devices_[next_]);
      ++next_;
    }
    return monitor_.WaitForArrival(timeout);
  }

 private:
  HidrawTestbed& testbed_;
  ArrivalWaiter& monitor_;
  std::vector<EmulatedHidraw*> devices_;
  std::size_t next_ = 0;
};

}  // namespace
}  // namespace brindle::testing
