// The whole download job over the real discovery and hidraw code, the device played by the
// virtual device model behind emulated ioctls.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "device/linux/hid_device_finder.h"
#include "engine/download_job.h"
#include "engine/download_session.h"
#include "service/history_reading.h"
#include "service/window_history.h"
#include "tests/device/linux/umockdev_fixture.h"
#include "tests/engine/job_fakes.h"

namespace brindle::testing {
namespace {

// Runs downloads against an emulated hidraw node and checks what the device received, what the job
// returned and what the history kept. Each test adds its device to the test bed before the finder
// searches, writes an image, and takes the connection through the job, either directly with
// RunJob() or inside a DownloadSession. The fixture owns the image file and the fakes handed to
// the job, so they outlive it. The last test follows a session's outcome into a history database
// and reads it back by serial number.
class HidrawDownloadTest : public UmockdevTest {
 protected:
  void SetUp() override {
    UmockdevTest::SetUp();
    // A fatal assertion in the base SetUp() returns from that function only, so this check stops
    // the fixture from carrying on without a test bed.
    if (HasFatalFailure()) return;
    image_path_ = std::filesystem::temp_directory_path() /
                  ("brindleiap-hidraw-image-" + std::to_string(getpid()) + ".bin");
  }

  void TearDown() override {
    // TearDown() also runs after a failed SetUp(). A path that names no file makes remove() return
    // false instead of throwing, so the base teardown is still reached.
    std::filesystem::remove(image_path_);
    UmockdevTest::TearDown();
  }

  // The fixed seed gives the same image on every run, so a failure can be repeated. The temporary
  // stream closes at the end of its statement, which puts the bytes in the file before a job opens
  // it.
  std::vector<std::uint8_t> WriteImage(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    std::ofstream(image_path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
  }

  // The link is a parameter so that a test can pass the connection itself or a wrapper that
  // watches the sends.
  bool RunJob(DeviceLink& link) {
    const JobContext context{
        .image = image_path_,
        .link = link,
        .log = log_,
        .progress = progress_,
        .image_choice = choice_,
        .trace = trace_,
        .clock = clock_,
        .config_block = config_block_,
    };
    return CDownloadJob(context).Run();
  }

  std::filesystem::path image_path_;
  StringLog log_;
  RecordingProgress progress_;
  ScriptedChoice choice_{{kRadioKvmSystemCode}};
  RecordingTrace trace_;
  FakeClock clock_;
  ConfigBlock config_block_;
};

TEST_F(HidrawDownloadTest, CompleteDownloadDeliversTheFile) {
  EmulatedHidraw device(EmulatedHidraw::Identity{});
  device.SetModel(Scenario{});
  testbed().Add(0, device);
  // Three full blocks and 100 bytes more: the last block is a partial one, so the comparison below
  // also catches a lost or padded tail.
  const auto image = WriteImage(3 * kBlockDataSize + 100);

  CHidDeviceFinder finder(
      HidDeviceFinderOptions{.only_node = "", .diagnostics = [](auto, auto) {}});
  auto connection = finder.Find(kDefaultVendorId, kDefaultProductId, log_);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(RunJob(*connection)) << log_.text();
  connection->Close();

  EXPECT_TRUE(device.completed());
  EXPECT_EQ(device.received_image(), image);
  // Every status read asked for the descriptor's 8-byte report with report ID 1.
  const auto requests = device.input_requests();
  // With no requests the loop would pass without checking anything. Inside it the size is asserted
  // first, so that byte 0 exists when it is read.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    ASSERT_EQ(request.size(), kStatusReportSize);
    EXPECT_EQ(request[0], kReportId);
  }
  // The first report announces the image type; every report is a full 1030-byte one.
  const auto reports = device.output_reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_THAT(std::vector<std::uint8_t>(reports[0].begin(), reports[0].begin() + 3),
              ::testing::ElementsAre(kReportId, static_cast<std::uint8_t>(Command::SETIMGTYPE),
                                     static_cast<std::uint8_t>(ImageType::KvmSystemCode)));
  for (const auto& report : reports) EXPECT_EQ(report.size(), kOutputReportSize);
}

TEST_F(HidrawDownloadTest, DeviceRemovedMidwayFailsTheJobAndTellsTheOwner) {
  EmulatedHidraw device(EmulatedHidraw::Identity{});
  device.SetModel(Scenario{});
  testbed().Add(0, device);
  // Four blocks leave one still unsent when the third is interrupted, so the job cannot already be
  // complete.
  WriteImage(4 * kBlockDataSize);

  CHidDeviceFinder finder(
      HidDeviceFinderOptions{.only_node = "", .diagnostics = [](auto, auto) {}});
  auto connection = finder.Find(kDefaultVendorId, kDefaultProductId, log_);
  ASSERT_NE(connection, nullptr);
  std::atomic<int> removals{0};
  connection->SetRemovalHandler([&removals] { ++removals; });
  // Unplugged as block 2 goes out: the kernel then answers ENODEV to every call.
  int sends = 0;
  InterceptingLink link(*connection);
  link.on_send = [&](std::span<const std::uint8_t> report) {
    // Byte 1 is the command, and the count rises only for DNLOAD. Blocks count from 0: sends 1 and
    // 2 carry blocks 0 and 1, and send 3 carries block 2.
    if (report[1] == static_cast<std::uint8_t>(Command::DNLOAD) && ++sends == 3) {
      device.FailIoctl(0x0B, ENODEV);
      device.FailIoctl(0x0A, ENODEV);
    }
  };
  EXPECT_FALSE(RunJob(link));
  connection->Close();
  // Exactly one: neither further failing calls nor the close above may report the same removal
  // again.
  EXPECT_EQ(removals.load(), 1);
  EXPECT_FALSE(device.completed());
}

// A download made in the window is recorded with the board's serial number and USB port, as
// the command line's are: the history finds it by serial.
TEST_F(HidrawDownloadTest, AWindowDownloadIsRecordedWithItsSerialAndPort) {
  EmulatedHidraw::Identity identity;
  identity.uniq = "B0042";
  identity.port = "1-3.2";
  EmulatedHidraw device(identity);
  device.SetModel(Scenario{});
  testbed().Add(0, device);
  WriteImage(2 * kBlockDataSize);
  const auto history = std::filesystem::path(::testing::TempDir()) /
                       ("window-history-" + std::to_string(getpid()) + ".sqlite3");
  // A database left under the same name would add its rows to the answer, and the test expects a
  // single one.
  std::filesystem::remove(history);
  // Must be set before FromEnvironment() is called. The final 1 replaces an inherited value, which
  // keeps the test out of a user's own history.
  ASSERT_EQ(setenv("BRINDLEIAP_HISTORY", history.c_str(), 1), 0);

  {
    // The inner scope destroys the record, session, finder and history, in that order, before the
    // database is read back.
    auto window_history = service::WindowHistory::FromEnvironment();
    ASSERT_TRUE(window_history);
    CHidDeviceFinder finder(HidDeviceFinderOptions{.only_node = "", .diagnostics = {}});
    DownloadSession session(finder, log_);
    ASSERT_TRUE(session.Connect(kDefaultVendorId, kDefaultProductId)) << log_.text();
    auto record = window_history->Begin(image_path_);
    const DownloadOutcome outcome = session.Run({.image = image_path_,
                                                 .image_choice = choice_,
                                                 .progress = progress_,
                                                 .trace = trace_,
                                                 .trace_reports = false,
                                                 .config_block = config_block_,
                                                 .image_read = record.get()});
    ASSERT_TRUE(outcome.passed()) << log_.text();
    // Finish() is given the session's connection, so it comes before Disconnect().
    record->Finish(outcome, session.job_connection().get(), kRadioKvmSystemCode, kDefaultVendorId,
                   kDefaultProductId, config_block_.Bytes());
    session.Disconnect();
  }
  unsetenv("BRINDLEIAP_HISTORY");

  service::HistoryQuestion question;
  question.where = {.option_given = true, .option_value = history.string()};
  question.serial = "B0042";
  std::vector<records::DownloadRecord> found;
  const auto answer = service::ReadHistory(
      question, [](const std::string&) {},
      [&](const records::DownloadRecord& record) {
        // Stores a copy, so the checks can run after ReadHistory() has returned.
        found.push_back(record);
        return true;
      });
  // Removed ahead of the assertions, so a failing one does not leave the database behind.
  std::filesystem::remove(history);
  ASSERT_EQ(answer.status, service::HistoryAnswer::Status::Answered) << answer.message;
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].serial, "B0042");
  EXPECT_EQ(found[0].port, "1-3.2");
  EXPECT_EQ(found[0].device_node, "/dev/hidraw0");
}

}  // namespace
}  // namespace brindle::testing
