#include "device/linux/removal_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "device/linux/unique_fd.h"
#include "tests/common/param_name.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

bool IsOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// A watched descriptor whose hang-up the test controls: the read end of a pipe.
struct Pipe {
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read_end.reset(ends[0]);
      write_end.reset(ends[1]);
    }
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

class Flag {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

struct WatchFailureCase {
  const char* name;
  bool wake_fd_fails;
  bool thread_fails;
};

class RemovalWatchFailure : public ::testing::TestWithParam<WatchFailureCase> {
 protected:
  RemovalWatchSystem System() const {
    auto system = RemovalWatchSystem::Real();
    // Uevents are not what these cases are about; hang-ups of the pipe are.
    system.listen_for_uevents = false;
    if (GetParam().wake_fd_fails) {
      system.open_wake_fd = [] {
        errno = EMFILE;
        return -1;
      };
    }
    if (GetParam().thread_fails) {
      system.start_thread = [](const std::function<void(std::stop_token)>&) -> std::jthread {
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for the watch");
      };
    }
    return system;
  }
};

TEST_P(RemovalWatchFailure, StopReturnsAndNothingLeaks) {
  const auto& c = GetParam();
  Pipe pipe;
  ASSERT_TRUE(pipe.read_end && pipe.write_end);
  const std::size_t before = OpenDescriptors();
  Flag gone;
  {
    RemovalWatch watch(
        "/sys/none", "/dev/none", pipe.read_end.get(), [&gone] { gone.Set(); }, System());
    EXPECT_EQ(watch.watching(), !c.thread_fails);
    if (c.thread_fails) {
      EXPECT_EQ(OpenDescriptors(), before) << "a watch that never runs holds nothing open";
    }
    // Lets the thread reach poll(): a Stop() before that ends the loop at its first check
    // and would hide a thread that cannot be woken.
    std::this_thread::sleep_for(200ms);
    auto stopped = std::async(std::launch::async, [&watch] { watch.Stop(); });
    if (stopped.wait_for(5s) != std::future_status::ready) {
      // A thread stuck in poll() wakes for the hang-up; only then can the test go on.
      pipe.write_end.reset();
      stopped.wait();
      FAIL() << "Stop() did not return while the watched descriptor stayed quiet";
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(IsOpen(pipe.read_end.get())) << "the watched descriptor is the caller's";
  pipe.write_end.reset();
  EXPECT_FALSE(gone.WaitFor(200ms)) << "a stopped watch reports nothing";
}

TEST_P(RemovalWatchFailure, HangUpIsNoticedWhileTheThreadRuns) {
  const auto& c = GetParam();
  Pipe pipe;
  ASSERT_TRUE(pipe.read_end && pipe.write_end);
  Flag gone;
  RemovalWatch watch(
      "/sys/none", "/dev/none", pipe.read_end.get(), [&gone] { gone.Set(); }, System());
  pipe.write_end.reset();
  EXPECT_EQ(gone.WaitFor(c.thread_fails ? 300ms : 5s), !c.thread_fails);
}

INSTANTIATE_TEST_SUITE_P(Seams, RemovalWatchFailure,
                         ::testing::Values(WatchFailureCase{"NothingFails", false, false},
                                           WatchFailureCase{"WakeFdFails", true, false},
                                           WatchFailureCase{"ThreadFails", false, true},
                                           WatchFailureCase{"BothFail", true, true}),
                         testing::ParamName{});

// The real eventfd, refused by the descriptor limit, in a child so that the limit stays there.
TEST(RemovalWatchLimit, StopReturnsWhenDescriptorLimitRefusesTheEventfd) {
  Pipe pipe;
  ASSERT_TRUE(pipe.read_end && pipe.write_end);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Fill every free descriptor number up to a low limit, so eventfd() gets EMFILE.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    std::vector<int> filler;
    for (int fd = dup(pipe.write_end.get()); fd >= 0; fd = dup(pipe.write_end.get())) {
      filler.push_back(fd);
    }
    if (errno != EMFILE) _exit(3);
    auto system = RemovalWatchSystem::Real();
    system.listen_for_uevents = false;
    // The real eventfd meets the full table; a few numbers are freed after it, as sanitizer
    // run times need some of their own for the thread that follows.
    system.open_wake_fd = [real = system.open_wake_fd, &filler] {
      const int fd = real();
      const int error = errno;
      for (int i = 0; i < 8 && !filler.empty(); ++i) {
        close(filler.back());
        filler.pop_back();
      }
      if (fd >= 0) _exit(5);
      errno = error;
      return fd;
    };
    {
      RemovalWatch watch(
          "/sys/none", "/dev/none", pipe.read_end.get(), [] {}, system);
      if (!watch.watching()) _exit(4);
      usleep(200'000);  // into poll(), as above
      alarm(10);        // a hang ends the child
      watch.Stop();
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung in Stop() or crashed";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UniqueFd, ClosesOnceWhateverPathOwnershipTakes) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd writer(ends[1]);
  {
    UniqueFd first(ends[0]);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), ends[0]);
    EXPECT_TRUE(IsOpen(ends[0]));
  }
  EXPECT_FALSE(IsOpen(ends[0]));

  const int released = writer.release();
  EXPECT_FALSE(writer.valid());
  EXPECT_TRUE(IsOpen(released)) << "released, not closed";
  writer.reset(released);
  writer.reset();
  EXPECT_FALSE(IsOpen(released));
}

}  // namespace
}  // namespace brindle
