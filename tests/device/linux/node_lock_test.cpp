// The advisory lock on a node, on plain files: flock() treats a device node the same way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "device/linux/hidraw_access.h"
#include "device/linux/unique_fd.h"

namespace brindle::testing {
namespace {

class NodeLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::FILE* file = std::fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Each call is an open file description of its own, as another program's open would be.
  UniqueFd OpenAgain() const { return UniqueFd(open(path_.c_str(), O_RDWR | O_CLOEXEC)); }

  const std::string path_ = ::testing::TempDir() + "node_lock_" + std::to_string(getpid());
};

struct HolderCase {
  const char* name;
  int holder_lock;     // what another open holds: 0, LOCK_SH or LOCK_EX
  bool holder_let_go;  // it closed before we tried
  NodeLock expected;
};

class HolderTest : public NodeLockTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HolderTest, LocksOnlyANodeNoOtherOpenHolds) {
  UniqueFd holder = OpenAgain();
  ASSERT_TRUE(holder);
  if (GetParam().holder_lock != 0) {
    ASSERT_EQ(flock(holder.get(), GetParam().holder_lock | LOCK_NB), 0);
  }
  if (GetParam().holder_let_go) holder.reset();

  UniqueFd ours = OpenAgain();
  ASSERT_TRUE(ours);
  const NodeLockResult result = LockHidraw(ours.get());
  EXPECT_EQ(result.lock, GetParam().expected);
  EXPECT_EQ(result.error, GetParam().expected == NodeLock::Busy ? EWOULDBLOCK : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HolderTest,
    ::testing::Values(HolderCase{"NoOtherOpen", 0, true, NodeLock::Held},
                      HolderCase{"OpenWithoutLock", 0, false, NodeLock::Held},
                      HolderCase{"ExclusiveHolder", LOCK_EX, false, NodeLock::Busy},
                      // Nothing of ours takes a shared lock, but a writer must not pass it.
                      HolderCase{"SharedHolder", LOCK_SH, false, NodeLock::Busy},
                      HolderCase{"HolderClosed", LOCK_EX, true, NodeLock::Held}),
    [](const auto& row) { return std::string(row.param.name); });

// The lock we take keeps every other open out until our descriptor closes.
TEST_F(NodeLockTest, HeldLockShutsOutOthersUntilClosed) {
  UniqueFd ours = OpenAgain();
  ASSERT_TRUE(ours);
  ASSERT_EQ(LockHidraw(ours.get()).lock, NodeLock::Held);

  UniqueFd other = OpenAgain();
  ASSERT_TRUE(other);
  EXPECT_EQ(LockHidraw(other.get()).lock, NodeLock::Busy);
  ours.reset();
  EXPECT_EQ(LockHidraw(other.get()).lock, NodeLock::Held);
}

// Locking fails for reasons other than a holder (here no descriptor at all): no lock, with
// the cause, and never mistaken for a busy device.
TEST_F(NodeLockTest, FailureOtherThanAHolderIsNotBusy) {
  const NodeLockResult result = LockHidraw(-1);
  EXPECT_EQ(result.lock, NodeLock::NotTaken);
  EXPECT_EQ(result.error, EBADF);
}

}  // namespace
}  // namespace brindle::testing
