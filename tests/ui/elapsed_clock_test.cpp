// The "Time Cost:" clock, driven tick by tick with a made-up wall clock.
#include "ui/elapsed_clock.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "tests/common/param_name.h"

namespace brindle::testing {
namespace {

// The clock reads now_ through its callback, so a test sets the wall time and needs no real
// waiting. now_ is declared first and is therefore initialised before the clock that reads it.
class ClockTest : public ::testing::Test {
 public:
  QTime now_{10, 0, 0};
  ElapsedClock clock_{[this] { return now_; }};

  void TickAt(QTime time) {
    now_ = time;
    clock_.Tick();
  }
};

TEST_F(ClockTest, StartShowsZeroAndRuns) {
  QSignalSpy shown(&clock_, &ElapsedClock::TextChanged);
  TickAt(QTime(10, 0, 5));
  clock_.Start();
  EXPECT_EQ(shown.last().at(0).toString(), "00:00:00");
  EXPECT_TRUE(clock_.running());
  clock_.Stop();
  EXPECT_FALSE(clock_.running());
  EXPECT_EQ(clock_.Text(), "00:00:00");
}

struct TickRow {
  std::string name;
  QTime start;
  std::vector<QTime> ticks;
  QString shown;
};
void PrintTo(const TickRow& row, std::ostream* out) {
  *out << row.name;
}

class ClockTickTest : public ClockTest, public ::testing::WithParamInterface<TickRow> {};

// The spy is made after Start, so it sees just the ticks' signals. last() needs at least one, so
// even a tick that adds nothing must emit TextChanged.
TEST_P(ClockTickTest, CountsBySecondsField) {
  now_ = GetParam().start;
  clock_.Start();
  QSignalSpy shown(&clock_, &ElapsedClock::TextChanged);
  for (const QTime& tick : GetParam().ticks) TickAt(tick);
  EXPECT_EQ(shown.last().at(0).toString(), GetParam().shown);
  clock_.Stop();
}

// A tick adds the change in the seconds field, wrapped into 0 to 59. From 58 to 1 is -57, plus 60
// gives 3; a gap of 61 seconds gives 1 and a gap of 60 gives 0. The carry row adds 29 and then 31,
// which makes a full minute.
INSTANTIATE_TEST_SUITE_P(
    Ticks, ClockTickTest,
    ::testing::Values(
        TickRow{"one_second", {10, 0, 0}, {{10, 0, 1}}, "00:00:01"},
        TickRow{"across_a_minute", {10, 0, 58}, {{10, 1, 1}}, "00:00:03"},
        TickRow{"same_second_twice", {10, 0, 7}, {{10, 0, 7}}, "00:00:00"},
        TickRow{"gap_of_61_counts_1", {10, 0, 0}, {{10, 1, 1}}, "00:00:01"},
        TickRow{"gap_of_60_counts_0", {10, 0, 30}, {{10, 1, 30}}, "00:00:00"},
        TickRow{"carry_into_minutes", {10, 0, 30}, {{10, 0, 59}, {10, 1, 30}}, "00:01:00"},
        TickRow{"late_tick_catches_up", {10, 0, 0}, {{10, 0, 2}, {10, 0, 5}}, "00:00:05"}),
    ParamName());

TEST_F(ClockTest, AnHourOfOneSecondTicksReadsOneHour) {
  clock_.Start();
  for (int i = 1; i <= 3600; ++i) TickAt(QTime(10, 0, 0).addSecs(i));
  EXPECT_EQ(clock_.Text(), "01:00:00");
  EXPECT_EQ(clock_.hours(), 1);
  EXPECT_EQ(clock_.minutes(), 0);
  EXPECT_EQ(clock_.seconds(), 0);
}

// addSecs wraps at midnight, which this run crosses four times, so the count must not be taken
// from the time of day.
TEST_F(ClockTest, HoursAreNotBounded) {
  clock_.Start();
  for (int i = 1; i <= 100 * 3600 + 61; ++i) TickAt(QTime(10, 0, 0).addSecs(i));
  EXPECT_EQ(clock_.Text(), "100:01:01");
}

// The second Start also takes 10:00:09 as its new base: the next tick adds 1, not 10.
TEST_F(ClockTest, StartZeroesAnEarlierCount) {
  clock_.Start();
  TickAt(QTime(10, 0, 9));
  EXPECT_EQ(clock_.Text(), "00:00:09");
  clock_.Start();
  EXPECT_EQ(clock_.Text(), "00:00:00");
  TickAt(QTime(10, 0, 10));
  EXPECT_EQ(clock_.Text(), "00:00:01");
}

}  // namespace
}  // namespace brindle::testing
