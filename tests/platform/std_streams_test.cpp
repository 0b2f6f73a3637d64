// Programs started with closed standard streams.
#include "platform/std_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace brindle::platform {
namespace {

// What the child found, as its exit code.
enum ChildResult { kFilled = 0, kReportedFailure = 1, kStillClosed = 2, kNotNull = 3, kTaken = 4 };

bool IsDevNull(int fd) {
  struct stat got {};
  struct stat null {};
  return fstat(fd, &got) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
         got.st_rdev == null.st_rdev;
}

// Closes `closed` in a child, fills them and checks every one; the test process keeps its own.
int RunChild(const std::vector<int>& closed) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int fd : closed) close(fd);
    if (!OpenClosedStandardStreams()) _exit(kReportedFailure);
    for (int fd : closed) {
      if (fcntl(fd, F_GETFD) == -1) _exit(kStillClosed);
      if (!IsDevNull(fd)) _exit(kNotNull);
    }
    // The next file opened must not land on a standard stream.
    const int next = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    _exit(next > STDERR_FILENO ? kFilled : kTaken);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardStreams, ClosedOnesBecomeDevNull) {
  EXPECT_EQ(RunChild({STDOUT_FILENO}), kFilled);
  EXPECT_EQ(RunChild({STDIN_FILENO, STDERR_FILENO}), kFilled);
  EXPECT_EQ(RunChild({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}), kFilled);
}

TEST(StandardStreams, OpenOnesAreLeftAlone) {
  struct stat before {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &before), 0);
  EXPECT_TRUE(OpenClosedStandardStreams());
  struct stat after {};
  ASSERT_EQ(fstat(STDOUT_FILENO, &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
}

}  // namespace
}  // namespace brindle::platform
