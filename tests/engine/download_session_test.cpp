// The shared sequence around a download: the lines it writes, removal and operator stops.
#include "engine/download_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/operator_lines.h"
#include "engine/report_protocol.h"
#include "simulator/virtual_link.h"
#include "tests/engine/job_fakes.h"

namespace brindle {
namespace {

using testing::RecordingProgress;
using testing::RecordingTrace;
using testing::ScriptedChoice;

// The session writes from several threads.
class LockedLog final : public StatusLog {
 public:
  // Appends without adding a line end, so the log holds exactly the bytes the session wrote and
  // tests can compare offsets in it.
  void Append(std::string_view text) override {
    std::lock_guard lock(mutex_);
    text_ += text;
  }
  // Returns a copy made under the lock, so a caller can search it while other threads go on
  // appending. An offset belongs to the copy it was found in, which is why tests take one copy and
  // do all their finds on that.
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Text is only added, so once this is true it stays true. The loops that wait for a line to
  // appear rely on that.
  bool Contains(std::string_view piece) const { return text().find(piece) != std::string::npos; }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mutex_;
  std::string text_;
};

// A device that goes away when the test says so, with no job running.
class UnpluggableConnection final : public DeviceConnection {
 public:
  bool SendOutputReport(std::span<const std::uint8_t>) override { return !closed; }
  bool ReadInputReport(std::span<std::uint8_t>) override { return false; }
  std::optional<std::uint16_t> InputReportLength() override { return kStatusReportSize; }
  void Close() override { closed = true; }
  // Only stores the handler. Close() does not call it, so a removal happens just when a test calls
  // on_gone itself.
  void SetRemovalHandler(std::function<void()> handler) override { on_gone = std::move(handler); }
  std::string Description() const override { return "test device"; }

  std::atomic<bool> closed{false};
  std::function<void()> on_gone;
};

// Ignores the ids and returns whatever device holds at the moment. A test swaps in a new object
// between two Connect() calls to make the second one find a different device.
class OneDeviceFinder final : public DeviceFinder {
 public:
  std::shared_ptr<DeviceConnection> Find(std::uint32_t, std::uint32_t, StatusLog&) override {
    return device;
  }
  std::shared_ptr<UnpluggableConnection> device = std::make_shared<UnpluggableConnection>();
};

// GoogleTest builds a new fixture for each test, so the log starts empty. Within one test, all
// runs share the same log, choice, progress and trace.
class DownloadSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of this test's own: ctest runs the cases as processes side by side.
    image_ = std::filesystem::path(::testing::TempDir()) /
             (std::string("session_image-") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a job opens it. The size matters to tests below: 5000 bytes give blocks 0 to 4.
    std::ofstream(image_, std::ios::binary) << std::string(5000, '\x5A');
  }
  void TearDown() override { std::filesystem::remove(image_); }

  // Run() returns only with the outcome, so the config block can live on this stack frame for the
  // whole job.
  DownloadOutcome RunFull(DownloadSession& session) {
    ConfigBlock block;
    return session.Run({.image = image_,
                        .image_choice = choice_,
                        .progress = progress_,
                        .trace = trace_,
                        .trace_reports = false,
                        .config_block = block});
  }
  bool RunOnce(DownloadSession& session) { return RunFull(session).passed(); }

  std::filesystem::path image_;
  LockedLog log_;
  ScriptedChoice choice_{{kRadioKvmSystemCode}};
  RecordingProgress progress_;
  RecordingTrace trace_;
};

TEST_F(DownloadSessionTest, NotFoundLogsTheSearchAndItsSummary) {
  VirtualDeviceFinder finder(Scenario{});
  DownloadSession session(finder, log_);
  EXPECT_FALSE(session.Connect(0x1234, kDefaultProductId));
  // Compares the whole log, so an extra line or a different order fails as well.
  EXPECT_EQ(log_.text(), std::string("Enum device over\r\n") + kDeviceNotFoundLine);
  EXPECT_FALSE(session.connected());
  EXPECT_FALSE(RunOnce(session)) << "no job without a device";
}

// Returns no device but reports the last search as busy. That second answer is what lets the
// session tell a held device from an absent one.
class HeldElsewhereFinder final : public DeviceFinder {
 public:
  std::shared_ptr<DeviceConnection> Find(std::uint32_t, std::uint32_t, StatusLog&) override {
    return nullptr;
  }
  bool LastFindWasBusy() const override { return true; }
};

// A device held by another program is there: no claim that it was not found.
TEST_F(DownloadSessionTest, ABusyDeviceIsNotCalledNotFound) {
  HeldElsewhereFinder finder;
  DownloadSession session(finder, log_);
  EXPECT_FALSE(session.Connect(kDefaultVendorId, kDefaultProductId));
  // This finder writes nothing itself, so any text here would have come from the session.
  EXPECT_EQ(log_.text(), "");
  EXPECT_FALSE(session.connected());
}

TEST_F(DownloadSessionTest, StaysConnectedAfterARunAndRunsAgainAfterReconnecting) {
  VirtualDeviceFinder finder(Scenario{});
  DownloadSession session(finder, log_);
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId));
  EXPECT_TRUE(RunOnce(session));
  EXPECT_TRUE(session.connected()) << "the session does not close after a run";
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId));
  EXPECT_TRUE(RunOnce(session));
  const std::string text = log_.text();
  // A reverse search starting at position 0 can match only there, so this checks that the log
  // begins with the line.
  EXPECT_EQ(text.rfind(kFindDeviceLine, 0), 0u) << text;
  EXPECT_EQ(text.find(kBurnFailLine), std::string::npos) << text;
  // First and last position differ only if the line occurs at least twice. With one occurrence
  // they are equal, and with none both are npos, so either case fails.
  EXPECT_NE(text.find(kStartLine), text.rfind(kStartLine)) << "two runs, two opening lines";
}

TEST_F(DownloadSessionTest, RemovalDuringAJobIsToldAfterItsFailure) {
  VirtualDeviceFinder finder(*Scenario::Parse("remove-at=2", nullptr));
  DownloadSession session(finder, log_);
  std::atomic<int> removals{0};
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId, [&] { ++removals; }));
  const DownloadOutcome outcome = RunFull(session);
  EXPECT_FALSE(outcome.passed());
  // The outcome says why first: the failed call that followed is only its consequence.
  EXPECT_EQ(outcome.Reason().rfind("the device was removed, at block 2 (", 0), 0u)
      << outcome.Reason();
  const std::string text = log_.text();
  const auto burn_fail = text.find(kBurnFailLine);
  ASSERT_NE(burn_fail, std::string::npos) << text;
  // The notice must start exactly where the failure line ends: if that line were 20 characters
  // long and found at 100, the notice must be at 120. As find() gives the first occurrence, this
  // also rules out an earlier notice.
  EXPECT_EQ(text.find(kDeviceUnplugedLine), burn_fail + std::string(kBurnFailLine).size()) << text;
  EXPECT_EQ(removals.load(), 1);
  EXPECT_FALSE(session.connected());
}

TEST_F(DownloadSessionTest, RemovalWhileIdleIsToldAtOnceAndOnlyForTheHeldDevice) {
  OneDeviceFinder finder;
  DownloadSession session(finder, log_);
  int removals = 0;
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId, [&] { ++removals; }));
  const auto first = finder.device;
  // Copied before the reconnection, so the late notice can still be fired whatever becomes of the
  // handler stored in the old device.
  const auto first_gone = first->on_gone;
  // Needs to be a new object: with the same one, the closed flag could not show which connection
  // was let go.
  finder.device = std::make_shared<UnpluggableConnection>();
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId, [&] { ++removals; }));
  EXPECT_TRUE(first->closed) << "a new connection replaces the old one";

  first_gone();  // a late notice about the device let go of
  EXPECT_FALSE(log_.Contains(kDeviceUnplugedLine));
  // Both Connect() calls passed a callback raising this same counter, so zero means neither was
  // called.
  EXPECT_EQ(removals, 0);

  finder.device->on_gone();
  EXPECT_TRUE(log_.Contains(kDeviceUnplugedLine));
  EXPECT_EQ(removals, 1);
  EXPECT_TRUE(finder.device->closed);
  EXPECT_FALSE(session.connected());
}

TEST_F(DownloadSessionTest, OperatorStopIsLoggedBeforeTheJobFails) {
  VirtualDeviceFinder finder(*Scenario::Parse("latency=5", nullptr));
  DownloadSession session(finder, log_);
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId));
  EXPECT_FALSE(session.StopRunningJob()) << "nothing to stop yet";

  // Starts as true, so the false expected below can only come from the run.
  std::atomic<bool> passed{true};
  std::jthread worker([&] { passed = RunOnce(session); });
  while (!log_.Contains("Start Runtime Transferring")) std::this_thread::yield();
  // The wait above matters: a stop sent before the job has begun would be answered with false, as
  // in the idle check earlier.
  EXPECT_TRUE(session.StopRunningJob());
  worker.join();

  EXPECT_FALSE(passed);
  // Read after the join, when the job has written its last line.
  const std::string text = log_.text();
  const auto stopped = text.find(kStoppedByOperatorLine);
  ASSERT_NE(stopped, std::string::npos) << text;
  EXPECT_LT(stopped, text.find(kBurnFailLine)) << text;
  EXPECT_FALSE(session.connected());
  EXPECT_FALSE(session.StopRunningJob()) << "a stopped job is over";
  // Searching from one past the first match finds only a second copy, so the declined second stop
  // must not have logged anything.
  EXPECT_EQ(text.find(kStoppedByOperatorLine, stopped + 1), std::string::npos);
}

// A virtual device's connection with a hook after each status read, where a test can act at
// an exact point of the job.
class HookedConnection final : public DeviceConnection {
 public:
  explicit HookedConnection(std::shared_ptr<DeviceConnection> inner) : inner_(std::move(inner)) {}
  bool SendOutputReport(std::span<const std::uint8_t> report) override {
    // Runs on the sending thread before the report is passed on, so a test acts while the device
    // has not yet received it.
    if (on_send) on_send(report);
    return inner_->SendOutputReport(report);
  }
  bool ReadInputReport(std::span<std::uint8_t> buffer) override {
    const bool read = inner_->ReadInputReport(buffer);
    // Called only after a successful read, when the buffer holds a status to decode, and before
    // the job sees that status.
    if (read && after_read) after_read(DecodeStatus(buffer));
    return read;
  }
  std::optional<std::uint16_t> InputReportLength() override { return inner_->InputReportLength(); }
  void Close() override { inner_->Close(); }
  void SetRemovalHandler(std::function<void()> handler) override {
    inner_->SetRemovalHandler(std::move(handler));
  }
  std::string Description() const override { return inner_->Description(); }

  // An empty function tests false and is skipped. No lock guards the hooks, so set them after
  // Connect() and before the job starts.
  std::function<void(std::span<const std::uint8_t>)> on_send;
  std::function<void(const DeviceStatus&)> after_read;

 private:
  std::shared_ptr<DeviceConnection> inner_;
};

class HookedFinder final : public DeviceFinder {
 public:
  std::shared_ptr<DeviceConnection> Find(std::uint32_t vendor_id, std::uint32_t product_id,
                                         StatusLog& log) override {
    auto found = virtual_.Find(vendor_id, product_id, log);
    if (found) connection = std::make_shared<HookedConnection>(found);
    return connection;
  }
  VirtualDeviceFinder virtual_{Scenario{}};
  // Shared with the session, which lets a test attach hooks to the connection already in use.
  std::shared_ptr<HookedConnection> connection;
};

// A stop and the end of a download race only for a moment, around the closing block: a stop
// that comes before it goes out wins, one that comes while it goes out is declined. Either
// way the job tells one story.
TEST_F(DownloadSessionTest, AStopBeforeTheClosingBlockEndsTheJobStopped) {
  HookedFinder finder;
  DownloadSession session(finder, log_);
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId));
  bool stop_answered = false;
  // 5000 bytes are blocks 0 to 4: the acknowledgement of block 4 is the last before the end.
  finder.connection->after_read = [&](const DeviceStatus& status) {
    // The hook runs inside the job's own call, so StopRunningJob() must answer without waiting for
    // the job to end, or both would hang. Once a stop is accepted, later statuses do not ask
    // again.
    if (status.next_block == 5 && !stop_answered) stop_answered = session.StopRunningJob();
  };
  const DownloadOutcome outcome = RunFull(session);
  EXPECT_TRUE(stop_answered);
  // passed() would be false for a failure too; the kind shows that the job ended as stopped.
  EXPECT_EQ(outcome.kind, OutcomeKind::Stopped);
  const std::string text = log_.text();
  EXPECT_TRUE(log_.Contains(kStoppedByOperatorLine)) << text;
  EXPECT_TRUE(log_.Contains(kBurnFailLine)) << text;
  EXPECT_FALSE(log_.Contains("transmitted successfully")) << text;
}

TEST_F(DownloadSessionTest, AStopWhileTheClosingBlockGoesOutIsDeclined) {
  HookedFinder finder;
  DownloadSession session(finder, log_);
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId));
  // Empty means the hook never asked, false means the stop was declined. A plain bool would let
  // the test pass without the closing block ever being seen.
  std::optional<bool> stop_answered;
  finder.connection->on_send = [&](std::span<const std::uint8_t> report) {
    const auto command = DecodeCommand(report);
    // Data blocks are DNLOAD commands with a length above zero, so length 0 singles out the
    // closing one. The last condition tests whether an answer exists, not its value, so a declined
    // stop is not tried again.
    if (command && command->code == static_cast<std::uint8_t>(Command::DNLOAD) &&
        command->length == 0 && !stop_answered) {
      stop_answered = session.StopRunningJob();
    }
  };
  const DownloadOutcome outcome = RunFull(session);
  ASSERT_TRUE(stop_answered.has_value());
  EXPECT_FALSE(*stop_answered);
  EXPECT_TRUE(outcome.passed());
  const std::string text = log_.text();
  EXPECT_FALSE(log_.Contains(kStoppedByOperatorLine)) << text;
  EXPECT_TRUE(log_.Contains("transmitted successfully")) << text;
}

// Which link the job runs on is the session's to say: the held one while it runs, and after a
// reconnection the held link is no longer the job's.
TEST_F(DownloadSessionTest, SaysWhichConnectionItsJobRunsOn) {
  VirtualDeviceFinder finder(*Scenario::Parse("latency=5", nullptr));
  DownloadSession session(finder, log_);
  EXPECT_EQ(session.job_connection(), nullptr) << "no job yet";
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId));
  const auto first = session.connection();
  // Declared after the session and finder, so it is destroyed before them. If an assertion below
  // returns early, the jthread destructor still joins the job while both exist. The result is
  // ignored because the reconnection takes place in the middle of the run.
  std::jthread worker([&] { RunOnce(session); });
  while (!log_.Contains("Start Runtime Transferring")) std::this_thread::yield();
  EXPECT_EQ(session.job_connection(), first);
  ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId));
  EXPECT_NE(session.connection(), first);
  EXPECT_EQ(session.job_connection(), first) << "the job keeps its own link";
  worker.join();
  // Holds whether the finished job's link is still reported or none is: it must not be the new
  // one, on which no job has run.
  EXPECT_NE(session.job_connection(), session.connection());
}

}  // namespace
}  // namespace brindle
