/*
 * Drives a HidrawConnection over one emulated node and checks its transfers, error texts, closing
 * and reaction to removal. The fixture adds the device first; Connect() then opens the node itself
 * and hands the descriptor to the connection. Failures are injected per ioctl number on the
 * emulated device, which also records what reached it, so a test can tell a refusal by the link
 * from one by the device. Removal shows up either as ENODEV from an ioctl, checked at once, or as
 * a uevent, which is handled on another thread and has to be waited for.
 */
#include "device/linux/hidraw_connection.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "engine/report_protocol.h"
#include "tests/device/linux/umockdev_fixture.h"

namespace brindle::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The ioctl numbers as FailIoctl() expects them, that is the _IOC_NR part alone, without
// direction, type or size.
constexpr unsigned kNrGetInput = 0x0A;
constexpr unsigned kNrSetOutput = 0x0B;
constexpr unsigned kNrGetDescriptorSize = 0x01;

// Counts calls from any thread; waiting is bounded so that a missing call fails, not hangs.
class CallCounter {
 public:
  // Tests pass this object with std::ref, because the mutex makes it uncopyable and the count has
  // to arrive in the object the test reads.
  void operator()() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the total, so a call made before the wait began satisfies it at once
    // and no wake-up can be missed.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class RecordedDiagnostics {
 public:
  DiagnosticSink sink() {
    // The sink captures this object and may be called from another thread, so the recorder has to
    // outlive the connection and lock around each append. The text arrives as a view and is stored
    // as a copy.
    return [this](DiagnosticKind kind, std::string_view text) {
      std::lock_guard lock(mutex_);
      (kind == DiagnosticKind::Detail ? details_ : notices_).emplace_back(text);
    };
  }
  std::vector<std::string> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> notices_;
  std::vector<std::string> details_;
};

// Descriptors open on the file that stands for an emulated node.
int OpenDescriptorsOn(const std::string& file) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // A descriptor can vanish between the listing and this read. The error_code overload then
    // returns an empty path, which does not match, instead of throwing. The links show the test
    // bed's own file and not /dev/hidraw0, so callers pass NodeFile().
    if (std::filesystem::read_symlink(entry.path(), error) == file) ++count;
  }
  return count;
}

class HidrawConnectionTest : public UmockdevTest {
 protected:
  void SetUp() override {
    UmockdevTest::SetUp();
    // A fatal failure in the base class ends only its own SetUp, so this check is needed to keep
    // from using a test bed that did not come up.
    if (HasFatalFailure()) return;
    device_.SetModel(Scenario{});
    syspath_ = testbed().Add(0, device_);
  }

  void TearDown() override {
    // The connection is closed before the base class tears down the test bed. The pointer is null
    // here when a test never connected or moved the connection out.
    if (connection_) connection_->Close();
    connection_.reset();
    UmockdevTest::TearDown();
  }

  // Returns a reference to the connection that the fixture owns. The default release lies above
  // 5.11, so the notice about missing ioctls plays no part unless a test passes an older one.
  HidrawConnection& Connect(std::string kernel_release = "6.1.0") {
    const int fd = open("/dev/hidraw0", O_RDWR | O_CLOEXEC);
    // A non-void function cannot use ASSERT, so a failed open is recorded here and the test
    // carries on.
    EXPECT_GE(fd, 0);
    connection_ = std::make_shared<HidrawConnection>(fd, "/dev/hidraw0", syspath_,
                                                     diagnostics_.sink(), kernel_release);
    return *connection_;
  }

  static std::vector<std::uint8_t> StatusRequest() {
    // The 0xEE filler marks the bytes that the caller left alone, so a test can see whether the
    // buffer reached the device unchanged.
    std::vector<std::uint8_t> buffer(kStatusReportSize, 0xEE);
    buffer[0] = kReportId;
    return buffer;
  }

  EmulatedHidraw device_{EmulatedHidraw::Identity{}};
  std::string syspath_;
  // Declared before the connection, so it is destroyed after it and the sink never points at a
  // dead recorder.
  RecordedDiagnostics diagnostics_;
  std::shared_ptr<HidrawConnection> connection_;
};

TEST_F(HidrawConnectionTest, OutputReportGoesOutByteForByte) {
  auto& link = Connect();
  std::vector<std::uint8_t> report(kOutputReportSize);
  // Multiplying by 7 gives neighbouring bytes different values, and since 7 is odd the pattern
  // repeats only after 256 bytes. A shifted or shortened report would therefore differ from the
  // original.
  for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i * 7);
  report[0] = kReportId;
  ASSERT_TRUE(link.SendOutputReport(report));
  const auto sent = device_.output_reports();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0], report);
}

TEST_F(HidrawConnectionTest, InputReadAsksWithTheReportIdAndReturnsTheReport) {
  auto& link = Connect();
  auto buffer = StatusRequest();
  ASSERT_TRUE(link.ReadInputReport(buffer));
  const auto requests = device_.input_requests();
  ASSERT_EQ(requests.size(), 1U);
  // Compared with a fresh request because the read has overwritten the buffer with the device's
  // answer.
  EXPECT_EQ(requests[0], StatusRequest());  // length 8, report ID in byte 0
  const DeviceStatus status = DecodeStatus(buffer);
  EXPECT_EQ(buffer[0], kReportId);
  EXPECT_EQ(status.chip_revision, 1);
  EXPECT_EQ(status.state, STATE_dfuIDLE);
}

TEST_F(HidrawConnectionTest, InputReportLengthComesFromTheDescriptor) {
  EXPECT_EQ(Connect().InputReportLength(), std::optional<std::uint16_t>(8));
}

TEST_F(HidrawConnectionTest, MalformedDescriptorGivesNoLength) {
  // Set before connecting, so the bad descriptor is in place whenever the connection comes to read
  // it.
  device_.SetDescriptor({0x75, 0x08, 0x96, 0x05});
  auto& link = Connect();
  EXPECT_EQ(link.InputReportLength(), std::nullopt);
  EXPECT_THAT(link.LastError(), HasSubstr("report descriptor of /dev/hidraw0"));
}

TEST_F(HidrawConnectionTest, UnreadableDescriptorGivesNoLength) {
  // Without a count the failure is permanent, so reading the size again cannot succeed.
  device_.FailIoctl(kNrGetDescriptorSize, EIO);
  auto& link = Connect();
  EXPECT_EQ(link.InputReportLength(), std::nullopt);
  EXPECT_EQ(link.LastError(), "HIDIOCGRDESCSIZE on /dev/hidraw0: Input/output error");
}

struct FailureCase {
  const char* name;
  unsigned nr;
  int error;
  const char* last_error;
};

class FailingIoctlTest : public HidrawConnectionTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// A failed transfer is one failure with its cause; the link stays usable and nobody is told
// the device went away.
TEST_P(FailingIoctlTest, FailsOnceWithItsCause) {
  auto& link = Connect();
  CallCounter removed;
  link.SetRemovalHandler(std::ref(removed));
  // The failure is armed for one call only. The first transfer meets it and must return false; the
  // identical second one must succeed, which shows that the link neither retried by itself nor
  // shut down.
  device_.FailIoctl(GetParam().nr, GetParam().error, 1);
  std::vector<std::uint8_t> report(kOutputReportSize, 0);
  report[0] = kReportId;
  auto status = StatusRequest();
  // The ioctl number in the row decides whether both attempts are sends or reads.
  const bool is_send = GetParam().nr == kNrSetOutput;
  EXPECT_FALSE(is_send ? link.SendOutputReport(report) : link.ReadInputReport(status));
  EXPECT_EQ(link.LastError(), GetParam().last_error);
  EXPECT_TRUE(is_send ? link.SendOutputReport(report) : link.ReadInputReport(status));
  EXPECT_EQ(removed.count(), 0);
  EXPECT_TRUE(diagnostics_.notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ioctls, FailingIoctlTest,
    ::testing::Values(FailureCase{"SendStalls", kNrSetOutput, EPIPE,
                                  "HIDIOCSOUTPUT on /dev/hidraw0: Broken pipe"},
                      FailureCase{"SendTimesOut", kNrSetOutput, ETIMEDOUT,
                                  "HIDIOCSOUTPUT on /dev/hidraw0: Connection timed out"},
                      FailureCase{"ReadUnanswered", kNrGetInput, EIO,
                                  "HIDIOCGINPUT on /dev/hidraw0: Input/output error"},
                      FailureCase{"ReadStalls", kNrGetInput, EPIPE,
                                  "HIDIOCGINPUT on /dev/hidraw0: Broken pipe"}),
    [](const auto& row) { return std::string(row.param.name); });

struct KernelCase {
  const char* name;
  const char* release;
  int error;
  bool told;
};

class OldKernelTest : public HidrawConnectionTest,
                      public ::testing::WithParamInterface<KernelCase> {};

TEST_P(OldKernelTest, SaysOnceThatTheKernelLacksTheReportIoctls) {
  auto& link = Connect(GetParam().release);
  // Both ioctls fail for good, so all three calls below fail. A told row must still yield exactly
  // one notice, shared between sending and reading.
  device_.FailIoctl(kNrSetOutput, GetParam().error);
  device_.FailIoctl(kNrGetInput, GetParam().error);
  std::vector<std::uint8_t> report(kOutputReportSize, 0);
  auto status = StatusRequest();
  EXPECT_FALSE(link.SendOutputReport(report));
  EXPECT_FALSE(link.ReadInputReport(status));
  EXPECT_FALSE(link.SendOutputReport(report));
  if (GetParam().told) {
    EXPECT_THAT(diagnostics_.notices(),
                ElementsAre("ERROR: this kernel lacks the HID report ioctls (needs Linux 5.11 or "
                            "later)"));
  } else {
    EXPECT_TRUE(diagnostics_.notices().empty());
  }
}

// The notice needs both an old release and an error that suggests an unknown ioctl. 5.10.0 with
// EPIPE is an ordinary transfer failure, and 5.11.0 with EINVAL has the ioctls. 4.19.0 counts as
// old although 19 is greater than 11, so the major number has to be compared first.
INSTANTIATE_TEST_SUITE_P(Kernels, OldKernelTest,
                         ::testing::Values(KernelCase{"Old", "5.10.0-8-amd64", EINVAL, true},
                                           KernelCase{"OldNotTty", "4.19.0", ENOTTY, true},
                                           KernelCase{"OldOtherError", "5.10.0", EPIPE, false},
                                           KernelCase{"New", "5.11.0", EINVAL, false}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HidrawConnectionTest, ClosedLinkFailsWithoutReachingTheDevice) {
  auto& link = Connect();
  link.Close();
  // A second close must do no harm.
  link.Close();
  std::vector<std::uint8_t> report(kOutputReportSize, 0);
  auto status = StatusRequest();
  EXPECT_FALSE(link.SendOutputReport(report));
  EXPECT_FALSE(link.ReadInputReport(status));
  EXPECT_EQ(link.InputReportLength(), std::nullopt);
  EXPECT_TRUE(device_.output_reports().empty());
  EXPECT_TRUE(device_.input_requests().empty());
  // The link itself is still alive here, so the descriptor was released by Close() and not by the
  // destructor.
  EXPECT_EQ(OpenDescriptorsOn(testbed().NodeFile(0)), 0);
}

// The descriptor stays open under a running ioctl, so its number cannot go to another
// connection; it is closed when the call returns.
TEST_F(HidrawConnectionTest, CloseDuringAnIoctlDefersTheDescriptorsClose) {
  auto& link = Connect();
  const std::string node_file = testbed().NodeFile(0);
  ASSERT_EQ(OpenDescriptorsOn(node_file), 1);
  device_.HoldInputReads();
  // Starts as true so that the false expected at the end can only come from the read.
  bool read_result = true;
  std::thread job([&] {
    auto status = StatusRequest();
    read_result = link.ReadInputReport(status);
  });
  // Closing before the read is inside the ioctl would test the plain closed link instead, so the
  // test waits until the handler holds it.
  ASSERT_TRUE(device_.WaitUntilHeld());
  link.Close();
  EXPECT_EQ(OpenDescriptorsOn(node_file), 1);
  std::vector<std::uint8_t> report(kOutputReportSize, 0);
  EXPECT_FALSE(link.SendOutputReport(report));  // at once, while the read still runs
  device_.Release();
  job.join();
  // The device did answer once released, but the link was closed meanwhile, so the read must
  // report failure. The join above makes it safe to look at the result.
  EXPECT_FALSE(read_result);
  EXPECT_EQ(OpenDescriptorsOn(node_file), 0);
  EXPECT_TRUE(device_.output_reports().empty());
}

TEST_F(HidrawConnectionTest, NoSuchDeviceFromAnIoctlMeansRemoved) {
  auto& link = Connect();
  CallCounter removed;
  link.SetRemovalHandler(std::ref(removed));
  device_.FailIoctl(kNrGetInput, ENODEV);
  auto status = StatusRequest();
  EXPECT_FALSE(link.ReadInputReport(status));
  // No wait is needed: the handler has to have run by the time the failing read returns.
  EXPECT_EQ(removed.count(), 1);
  std::vector<std::uint8_t> report(kOutputReportSize, 0);
  // Only the input ioctl was set to fail, so this refusal comes from the link itself, as the empty
  // list of output reports confirms.
  EXPECT_FALSE(link.SendOutputReport(report));
  EXPECT_FALSE(link.ReadInputReport(status));
  EXPECT_TRUE(device_.output_reports().empty());
  EXPECT_EQ(removed.count(), 1);
}

TEST_F(HidrawConnectionTest, HandlerSetAfterTheRemovalRunsAtOnce) {
  auto& link = Connect();
  device_.FailIoctl(kNrGetInput, ENODEV);
  auto status = StatusRequest();
  EXPECT_FALSE(link.ReadInputReport(status));
  CallCounter removed;
  // The removal was noticed before any handler was set. It must be delivered during this call, or
  // a late subscriber would never hear of it.
  link.SetRemovalHandler(std::ref(removed));
  EXPECT_EQ(removed.count(), 1);
}

class RemovalTest : public HidrawConnectionTest {};

TEST_F(RemovalTest, RemovalUeventOfTheConnectedDeviceReachesTheHandler) {
  auto& link = Connect();
  // Without a monitor the uevent could not arrive, and the wait below would run its full 20
  // seconds before failing.
  ASSERT_GT(link.removal_watch().monitors(), 0U);
  CallCounter removed;
  link.SetRemovalHandler(std::ref(removed));
  testbed().SendUevent(syspath_, "remove");
  ASSERT_TRUE(removed.WaitFor(1));
  std::vector<std::uint8_t> report(kOutputReportSize, 0);
  EXPECT_FALSE(link.SendOutputReport(report));
  EXPECT_TRUE(device_.output_reports().empty());
}

TEST_F(RemovalTest, RemovalOfAnotherDeviceIsIgnored) {
  EmulatedHidraw mouse(EmulatedHidraw::Identity{.vendor = 0x046D, .product = 0xC52B});
  // Added before connecting, so that the event counted below is the mouse's removal and not its
  // arrival.
  const std::string mouse_syspath = testbed().Add(1, mouse);
  auto& link = Connect();
  CallCounter removed;
  link.SetRemovalHandler(std::ref(removed));
  testbed().SendUevent(mouse_syspath, "remove");
  // Bounded wait for the watch to have looked at the event.
  for (int i = 0; i < 2000 && link.removal_watch().EventsSeen() == 0; ++i) {
    // 2000 rounds of 10 ms bound the wait at about 20 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without this check a removal count of zero could just mean that the event had not been looked
  // at yet.
  ASSERT_GT(link.removal_watch().EventsSeen(), 0U);
  EXPECT_EQ(removed.count(), 0);
  std::vector<std::uint8_t> report(kOutputReportSize, 0);
  EXPECT_TRUE(link.SendOutputReport(report));
  // The watch still listens for our own removal.
  testbed().SendUevent(syspath_, "remove");
  EXPECT_TRUE(removed.WaitFor(1));
}

TEST_F(RemovalTest, HandlerMayCloseTheLink) {
  auto& link = Connect();
  CallCounter removed;
  link.SetRemovalHandler([&] {
    link.Close();
    // Counted after Close() returns, so the test resumes only once closing from inside the handler
    // has finished without blocking.
    removed();
  });
  testbed().SendUevent(syspath_, "remove");
  ASSERT_TRUE(removed.WaitFor(1));
  auto status = StatusRequest();
  EXPECT_FALSE(link.ReadInputReport(status));
}

// The handler may drop the last reference: the watch thread then ends without joining itself.
TEST_F(RemovalTest, HandlerMayReleaseTheLastReference) {
  Connect();
  CallCounter removed;
  // Moved out of the fixture, so this is the reference the handler drops and TearDown finds
  // nothing left to close.
  std::shared_ptr<HidrawConnection> owner = std::move(connection_);
  std::mutex owner_mutex;
  owner->SetRemovalHandler([&] {
    std::shared_ptr<HidrawConnection> last;
    {
      std::lock_guard lock(owner_mutex);
      // Takes the reference under the lock but drops it after the lock is released, so the
      // connection's destructor does not run while the mutex is held.
      last = std::move(owner);
    }
    last.reset();
    // Signalled after the reset, so a successful wait means that the destructor has returned.
    removed();
  });
  testbed().SendUevent(syspath_, "remove");
  ASSERT_TRUE(removed.WaitFor(1));
  std::lock_guard lock(owner_mutex);
  EXPECT_EQ(owner, nullptr);
}

}  // namespace
}  // namespace brindle::testing
