// What a download reports reaches the window's thread without waiting for it: progress thinned
// out but never losing its last position, and the Status lines in order with it.
#include "ui/download_runner.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brindle::testing {
namespace {

// Records what reaches the window's thread, in order.
class RecordingView final : public DownloadView {
 public:
  void ShowProgressRange(std::int64_t upper) override {
    events.push_back("range " + std::to_string(upper));
  }
  void ShowProgressPosition(std::int64_t position) override {
    ++positions;
    last_position = position;
    events.push_back("position " + std::to_string(position));
  }
  void ShowJobResult(bool) override {}
  void OnWorkerEnded(bool) override {}

  std::vector<std::string> events;
  int positions = 0;
  std::int64_t last_position = -1;
};

class PostingTest : public ::testing::Test {
 public:
  void Line(std::string_view text) { view_.events.emplace_back(text); }

  // Runs the window's thread until everything queued so far has been shown.
  void Drain() {
    bool drained = false;
    calls_->Post([&] { drained = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return drained; }, 30000));
  }

  QObject owner_;
  RecordingView view_;
  std::shared_ptr<GuiCallQueue> calls_ =
      std::make_shared<GuiCallQueue>(new GuiCallReceiver(&owner_));
  std::shared_ptr<CoalescedProgress> progress_ =
      std::make_shared<CoalescedProgress>(calls_, &view_);
  WindowStatusLog log_{calls_, progress_, [this](std::string_view text) { Line(text); }};
};

TEST_F(PostingTest, AFloodOfPositionsIsThinnedOutAndEndsOnTheLast) {
  constexpr std::int64_t kBlocks = 200000;
  const auto start = std::chrono::steady_clock::now();
  std::jthread worker([&] {
    progress_->SetRange(kBlocks);
    for (std::int64_t block = 1; block <= kBlocks; ++block) progress_->SetPosition(block);
    progress_->Flush();
  });
  worker.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  Drain();

  EXPECT_EQ(view_.events.front(), "range " + std::to_string(kBlocks));
  EXPECT_EQ(view_.last_position, kBlocks);
  // One at the start of each interval, and the held-back last one.
  EXPECT_LE(view_.positions, elapsed / CoalescedProgress::kInterval + 2) << view_.positions;
}

TEST_F(PostingTest, ALineFromTheWorkerFollowsTheProgressBeforeIt) {
  std::jthread worker([&] {
    progress_->SetPosition(1);  // shown at once: the first of its interval
    progress_->SetPosition(2);  // held back
    log_.Append("line\r\n");
    progress_->SetRange(10);
    progress_->SetPosition(3);
    progress_->Flush();
  });
  worker.join();
  Drain();
  EXPECT_EQ(view_.events, (std::vector<std::string>{"position 1", "position 2", "line\r\n",
                                                    "range 10", "position 3"}));
}

TEST_F(PostingTest, ALineOnTheWindowThreadComesAfterWhatWasQueuedBefore) {
  std::jthread worker([&] { log_.Append("from the worker\r\n"); });
  worker.join();
  // Not serving events: the worker's line is still queued when this one is written.
  log_.Append("from the window\r\n");
  EXPECT_EQ(view_.events, (std::vector<std::string>{"from the worker\r\n", "from the window\r\n"}));
}

TEST_F(PostingTest, NothingIsShownOnceTheQueueIsClosed) {
  calls_->Close();
  std::jthread worker([&] {
    progress_->SetRange(5);
    progress_->SetPosition(5);
    log_.Append("late\r\n");
    progress_->Flush();
  });
  worker.join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(view_.events.empty());
}

}  // namespace
}  // namespace brindle::testing
