// The command line's signal stages, each in a forked child.
#include "cli/staged_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/common/param_name.h"

namespace brindle::cli {
namespace {

struct StageCase {
  std::string name;
  std::vector<int> signals;
  int exit_code;      // 0: the child went on to its own end
  std::string steps;  // the steps taken, as "stage:signal "
  int stages = 2;
  // The stages are given this long after the watch began: the signals come before them, as
  // while a command's options are still being read.
  int staged_after_ms = 0;
};

class StagedSignalsSteps : public ::testing::TestWithParam<StageCase> {};

// In a child process of its own: the signals are blocked there, and the last one ends it.
TEST_P(StagedSignalsSteps, GoOneStepFurtherEachAndThenExit) {
  const auto& c = GetParam();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[0]);
    {
      StagedSignals signals;
      [[maybe_unused]] const auto ready = write(pipe_fds[1], "R", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.staged_after_ms));
      signals.Stage(c.stages, [&](int stage, int signal_number) {
        const std::string step = std::to_string(stage) + ":" + std::to_string(signal_number) + " ";
        [[maybe_unused]] const auto n = write(pipe_fds[1], step.data(), step.size());
        // Steps run one after another on the watcher thread, however long each takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  char ready = 0;
  ASSERT_EQ(read(pipe_fds[0], &ready, 1), 1);
  for (const int signal_number : c.signals) {
    kill(child, signal_number);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  std::string steps;
  char buffer[256];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) steps.append(buffer, n);
  close(pipe_fds[0]);
  EXPECT_EQ(steps, c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StagedSignalsSteps,
    ::testing::Values(
        StageCase{"OneStep", {SIGINT}, 0, "1:2 "},
        StageCase{"TwoSteps", {SIGINT, SIGTERM}, 0, "1:2 2:15 "},
        StageCase{"ThirdExitsAtOnceWithItsNumber", {SIGINT, SIGINT, SIGHUP}, 129, "1:2 2:2 "},
        StageCase{"KeptUntilTheStagesAreKnown", {SIGINT, SIGTERM}, 0, "1:2 2:15 ", 2, 1000},
        StageCase{"KeptThenPastTheLastStage", {SIGINT, SIGINT, SIGHUP}, 129, "1:2 2:2 ", 2, 1000},
        StageCase{"WithoutStagesTheFirstEndsIt", {SIGTERM}, 143, "", 0, 0}),
    testing::ParamName{});

}  // namespace
}  // namespace brindle::cli
