// Handing work to the window's thread, and letting go once the window has gone.
#include "ui/gui_call_queue.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <atomic>
#include <thread>

namespace brindle::testing {
namespace {

class CallQueueTest : public ::testing::Test {
 public:
  QObject owner_;
  std::shared_ptr<GuiCallQueue> queue_ =
      std::make_shared<GuiCallQueue>(new GuiCallReceiver(&owner_));
};

TEST_F(CallQueueTest, CallRunsOnTheWindowThreadAndWaits) {
  const std::thread::id gui = std::this_thread::get_id();
  std::atomic<bool> returned = false;
  std::thread::id ran_on;
  bool ran = false;
  std::jthread worker([&] {
    EXPECT_TRUE(queue_->Call([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    }));
    EXPECT_TRUE(ran);  // the call has finished when Call returns
    returned = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 30000));
  EXPECT_EQ(ran_on, gui);
}

TEST_F(CallQueueTest, PostedTasksRunInOrder) {
  std::vector<int> order;
  std::jthread worker([&] {
    for (int i = 0; i < 50; ++i) queue_->Post([&order, i] { order.push_back(i); });
  });
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 50; }, 30000));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(CallQueueTest, ClosingReleasesAWaitingCallerWithoutRunningIt) {
  std::atomic<bool> waiting = false;
  bool ran = false;
  bool answered = true;
  std::jthread worker([&] {
    waiting = true;
    answered = queue_->Call([&] { ran = true; });
  });
  while (!waiting) std::this_thread::yield();
  // Not serving events here: the call is queued or about to be, and never runs.
  queue_->Close();
  worker.join();
  EXPECT_FALSE(answered);
  EXPECT_FALSE(ran);
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST_F(CallQueueTest, AfterClosingNothingIsQueued) {
  queue_->Close();
  bool ran = false;
  queue_->Post([&] { ran = true; });
  std::jthread worker([&] { EXPECT_FALSE(queue_->Call([&] { ran = true; })); });
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace brindle::testing
