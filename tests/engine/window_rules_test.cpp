// The rules both operator windows share, without any window: control states through a whole
// sequence of moments, when a command must ask first, Browse's filter, the clock's count and
// the remembered-path file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/elapsed_count.h"
#include "engine/setup_file.h"
#include "engine/window_states.h"
#include "engine/window_words.h"
#include "tests/common/param_name.h"

namespace brindle {
namespace {

using window_states::Controls;
using window_states::Moment;

// Moments are applied in order to a fresh Controls, and only the state after the last one is
// compared. To check a state halfway through, add a row that stops there, as Downloading does for
// JobDone.
struct SequenceRow {
  std::string name;
  std::vector<Moment> moments;
  Controls expected;
};

class ControlSequenceTest : public ::testing::TestWithParam<SequenceRow> {};

TEST_P(ControlSequenceTest, EndsInTheExpectedState) {
  Controls controls;
  for (Moment moment : GetParam().moments) controls.Apply(moment);
  EXPECT_EQ(controls, GetParam().expected);
}

// The flags tell whether each control is enabled; text is the caption of the Connect button. The
// order must follow the fields of Controls, because the braces fill them by position.
Controls State(bool path, bool load, bool download, bool connect, std::string text) {
  return {path, load, download, connect, std::move(text)};
}

// The result depends on the whole sequence, not just its last moment. JobDone and
// DisconnectDuringJob both end with kJobFinished, yet the caption stays "Disconnect" in one and
// "Connect" in the other, because finishing a job leaves the caption alone.
// kJobFinishedOnEarlierLink differs from kJobFinished in enabling Download, since the newer link
// has not been used for a job yet.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ControlSequenceTest,
    ::testing::Values(
        SequenceRow{"SetUp", {Moment::kSetUp}, State(true, true, false, true, "Connect")},
        SequenceRow{"Found",
                    {Moment::kSetUp, Moment::kDeviceFound},
                    State(true, true, true, true, "Disconnect")},
        SequenceRow{"NotFound",
                    {Moment::kSetUp, Moment::kDeviceNotFound},
                    State(true, true, false, true, "Connect")},
        SequenceRow{"Downloading",
                    {Moment::kSetUp, Moment::kDeviceFound, Moment::kDownloadPressed},
                    State(false, false, false, true, "Disconnect")},
        // Download stays disabled after a job until the next successful Connect.
        SequenceRow{
            "JobDone",
            {Moment::kSetUp, Moment::kDeviceFound, Moment::kDownloadPressed, Moment::kJobFinished},
            State(true, true, false, true, "Disconnect")},
        SequenceRow{"DisconnectDuringJob",
                    {Moment::kSetUp, Moment::kDeviceFound, Moment::kDownloadPressed,
                     Moment::kDisconnected, Moment::kJobFinished},
                    State(true, true, false, true, "Connect")},
        // A new link found while the old job still ends: Download waits for that job.
        SequenceRow{"RelinkedDuringJob",
                    {Moment::kSetUp, Moment::kDeviceFound, Moment::kDownloadPressed,
                     Moment::kDisconnected, Moment::kDeviceFoundWhileJobEnds},
                    State(false, false, false, true, "Disconnect")},
        SequenceRow{
            "RelinkedJobDone",
            {Moment::kSetUp, Moment::kDeviceFound, Moment::kDownloadPressed, Moment::kDisconnected,
             Moment::kDeviceFoundWhileJobEnds, Moment::kJobFinishedOnEarlierLink},
            State(true, true, true, true, "Disconnect")},
        SequenceRow{"RemovedAfterJob",
                    {Moment::kSetUp, Moment::kDeviceFound, Moment::kDownloadPressed,
                     Moment::kJobFinished, Moment::kDisconnected},
                    State(true, true, false, true, "Connect")}),
    brindle::testing::ParamName());

// Passing true selects the moments for a link that was found while an earlier job was still
// ending, the pair that the RelinkedJobDone sequence goes through.
TEST(WindowMomentsTest, ChoicesBetweenMoments) {
  EXPECT_EQ(window_states::AfterDeviceFound(false), Moment::kDeviceFound);
  EXPECT_EQ(window_states::AfterDeviceFound(true), Moment::kDeviceFoundWhileJobEnds);
  EXPECT_EQ(window_states::AfterJob(false), Moment::kJobFinished);
  EXPECT_EQ(window_states::AfterJob(true), Moment::kJobFinishedOnEarlierLink);
}

struct AskRow {
  std::string name;
  bool worker_running;
  bool job_running;
  bool job_on_held_link;
  bool asks;
};

class StopAskTest : public ::testing::TestWithParam<AskRow> {};

// WorkerClosing and EarlierLink each clear a single flag of the Writing row, which shows that a
// running job and its use of the held link are both needed before the operator is asked.
TEST_P(StopAskTest, AsksOnlyForAJobWritingThroughTheHeldLink) {
  const AskRow& row = GetParam();
  EXPECT_EQ(window_states::StoppingCutsJobShort(row.worker_running, row.job_running,
                                                row.job_on_held_link),
            row.asks);
}

INSTANTIATE_TEST_SUITE_P(Cases, StopAskTest,
                         ::testing::Values(AskRow{"Writing", true, true, true, true},
                                           AskRow{"NoWorker", false, false, false, false},
                                           AskRow{"WorkerClosing", true, false, true, false},
                                           AskRow{"EarlierLink", true, true, false, false}),
                         brindle::testing::ParamName());

TEST(DownloadAllowedTest, OnlyOnAHeldLinkWithoutAJob) {
  EXPECT_TRUE(window_states::DownloadAllowed(true, false));
  EXPECT_FALSE(window_states::DownloadAllowed(true, true));
  EXPECT_FALSE(window_states::DownloadAllowed(false, false));
}

// Only the configuration choice gets the text filter. An index of -1 falls back to the binary one,
// so the filter is usable without a valid choice.
TEST(FileFilterTest, TextFilesOnlyForTheSoftwareConfig) {
  EXPECT_EQ(window_words::FileFilterFor(kRadioSoftwareConfig).description, "Text files(*.txt)");
  EXPECT_EQ(window_words::FileFilterFor(kRadioSoftwareConfig).extension, "txt");
  EXPECT_EQ(window_words::FileFilterFor(kRadioKvmSystemCode).description, "Binary files(*.bin)");
  EXPECT_EQ(window_words::FileFilterFor(kRadioBootLoader).pattern, "*.bin");
  EXPECT_EQ(window_words::FileFilterFor(-1).extension, "bin");
}

struct TickRow {
  std::string name;
  int start_second;
  std::vector<int> ticks;
  std::string text;
};

class ElapsedCountTest : public ::testing::TestWithParam<TickRow> {};

// The count sees only the seconds field of the clock, 0 to 59, and adds the difference from the
// previous tick modulo 60. From 58 to 1 that is 3 seconds. Whole minutes between two ticks are
// lost, so ticks must come less than a minute apart for the count to be right.
TEST_P(ElapsedCountTest, CountsByTheSecondsField) {
  ElapsedCount count;
  count.Start(GetParam().start_second);
  for (int second : GetParam().ticks) count.Tick(second);
  EXPECT_EQ(count.Text(), GetParam().text);
}

// Gives 1, 2, up to 59, then 0, sixty times over: 3600 ticks of one second each, ending on 0.
std::vector<int> HourOfTicks() {
  std::vector<int> ticks;
  for (int i = 1; i <= 3600; ++i) ticks.push_back(i % 60);
  return ticks;
}

// MinuteCarries adds 30, 29 and 1, which makes 60 seconds and moves into the minutes.
// GapOf61SecondsAddsOne goes from 10 to 11, which cannot be told from a gap of one second.
INSTANTIATE_TEST_SUITE_P(Cases, ElapsedCountTest,
                         ::testing::Values(TickRow{"Start", 30, {}, "00:00:00"},
                                           TickRow{"AcrossTheMinute", 58, {1}, "00:00:03"},
                                           TickRow{"GapOf61SecondsAddsOne", 10, {11}, "00:00:01"},
                                           TickRow{"SameSecondAddsNothing", 10, {10}, "00:00:00"},
                                           TickRow{"MinuteCarries", 0, {30, 59, 0}, "00:01:00"},
                                           TickRow{"AnHour", 0, HourOfTicks(), "01:00:00"}),
                         brindle::testing::ParamName());

// The first run has counted 5 seconds. If the second Start only moved the reference to 40 and kept
// the count, the text would be 00:00:06.
TEST(ElapsedCountTest, StartZeroesAnEarlierCount) {
  ElapsedCount count;
  count.Start(0);
  count.Tick(5);
  count.Start(40);
  count.Tick(41);
  EXPECT_EQ(count.Text(), "00:00:01");
}

struct ContentRow {
  std::string name;
  std::string content;
  std::string path;
};

class SetupContentTest : public ::testing::TestWithParam<ContentRow> {};

TEST_P(SetupContentTest, ReadsThePath) {
  EXPECT_EQ(setup_file::ParseContent(GetParam().content), GetParam().path);
}

// A carriage return ends a line and swallows the character after it, whatever that is: in
// "ab\rXc\r\n" the X is lost, and "ab" and "c" join to "abc". A line counts only once its carriage
// return and that next character are both there, so "a.bin" and "a.bin\r" give an empty path. A
// bare line feed is ordinary text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupContentTest,
    ::testing::Values(ContentRow{"OneLine", "C:\\fw\\a.bin\r\n", "C:\\fw\\a.bin"},
                      ContentRow{"TwoLinesJoin", "A\r\nB\r\n", "AB"},
                      ContentRow{"CrSwallowsItsNext", "ab\rXc\r\n", "abc"},
                      ContentRow{"BareLfIsKept", "a\nb\r\n", "a\nb"},
                      ContentRow{"NoLineEnd", "a.bin", ""}, ContentRow{"CrAtTheEnd", "a.bin\r", ""},
                      ContentRow{"Empty", "", ""}),
    brindle::testing::ParamName());

// The path starts with the bytes of a UTF-8 byte order mark and holds a two-byte character, to
// show that both pass through writing and reading unchanged.
TEST(SetupContentTest, ContentReadsBackAsItsPath) {
  // The literal is split because a hex escape takes as many hex digits as follow it: joined up,
  // the C of "C:" would become part of \xBF.
  const std::string path =
      "\xEF\xBB\xBF"
      "C:\\Fw\\caf\xC3\xA9.bin";
  EXPECT_EQ(setup_file::Content(path), path + "\r\n");
  EXPECT_EQ(setup_file::ParseContent(setup_file::Content(path)), path);
}

}  // namespace
}  // namespace brindle
