/*
 * Runs whole download jobs against an in-process virtual device and checks what they logged, sent,
 * read and reported. Run builds the device from a scenario string, puts an intercepting link in
 * front of it and hands the job recording fakes for everything else. The tests then look at two
 * sides: the fakes, which hold the log, trace, pauses and progress, and the device model, whose
 * recorded reports the helpers decode. The link hook and the model options are read inside Run, so
 * a test that needs them sets them first. Most expectations are exact sequences, so an added,
 * dropped or reordered report fails them.
 */
#include "engine/download_job.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "job_fakes.h"
#include "simulator/virtual_link.h"
#include "tests/common/param_name.h"

namespace brindle {
namespace {

using testing::FakeClock;
using testing::InterceptingLink;
using testing::RecordingProgress;
using testing::RecordingTrace;
using testing::ScriptedChoice;
using testing::StringLog;
using namespace std::chrono_literals;

const std::filesystem::path kFixtures = BRINDLEIAP_FIXTURES;

// The decoded header of one output report, without its data. The defaulted comparison lets a test
// match a whole wire sequence at once; the data is checked separately through Received().
struct SentCommand {
  std::uint8_t code;
  std::uint8_t image_type;
  std::uint16_t length;
  std::uint16_t block;
  bool operator==(const SentCommand&) const = default;
};

// The second byte of an output report is its command code, so these are compared with raw report
// bytes as well as with decoded commands.
constexpr std::uint8_t kSet = static_cast<std::uint8_t>(Command::SETIMGTYPE);
constexpr std::uint8_t kClr = static_cast<std::uint8_t>(Command::CLRSTATUS);
constexpr std::uint8_t kAbort = static_cast<std::uint8_t>(Command::ABORT);
constexpr std::uint8_t kDnload = static_cast<std::uint8_t>(Command::DNLOAD);

SentCommand Set(std::uint8_t type) {
  return {kSet, type, 0, 0};
}
// Takes the block before the length, the reverse of the field order in SentCommand. The image type
// is 0 here because a decoded DNLOAD shows none, unlike CLRSTATUS and ABORT, which repeat the
// announced type.
SentCommand Dnload(std::uint16_t block, std::uint16_t length) {
  return {kDnload, 0, length, block};
}

std::size_t CountOf(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

// Runs jobs against the in-process virtual device and keeps everything they touched.
class DownloadJobTest : public ::testing::Test {
 protected:
  // The i / 1024 term makes neighbouring blocks differ. Since 7 * 1024 is a multiple of 256, i * 7
  // alone would repeat the same bytes in each block; with the term, block 0 starts with 0 and
  // block 1 with 1, so a swapped or repeated block shows up when the received image is compared.
  std::filesystem::path WriteImage(std::size_t size, const std::string& name = "image.bin") {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 7 + i / 1024) & 0xFF));
    return path;
  }

  std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // Plays one job from start to end and returns its verdict. The radio list is what the image
  // choice shows over time: first at the start of the job, then at the handshake attempts. A list
  // of one entry serves for all of these looks.
  bool Run(const std::string& scenario, const std::filesystem::path& path,
           std::vector<int> radio = {kRadioKvmSystemCode}) {
    std::string error;
    const auto parsed = Scenario::Parse(scenario, &error);
    EXPECT_TRUE(parsed) << error;
    // The device is made before the link, which keeps a reference to it, and the hook is applied
    // before the job exists, so that it already sees the job's first report.
    device_ = std::make_unique<VirtualDeviceConnection>(*parsed, model_options);
    link_ = std::make_unique<InterceptingLink>(*device_);
    if (configure_link) configure_link(*link_);
    choice_ = std::make_unique<ScriptedChoice>(std::move(radio));
    const JobContext context{.image = path,
                             .link = *link_,
                             .log = log_,
                             .progress = progress_,
                             .image_choice = *choice_,
                             .trace = trace_,
                             .clock = clock_,
                             .config_block = config_block_};
    CDownloadJob job(context);
    const bool passed = job.Run();
    // The job is local to this function, so its outcome is copied out before it goes away.
    outcome_ = job.outcome();
    return passed;
  }

  // Output reports the device took, decoded.
  std::vector<SentCommand> Delivered() const {
    std::vector<SentCommand> sent;
    for (const auto& r : Reports()) {
      // A send that failed stays in the model's record, marked as not delivered. It is left out
      // here, while OutputBytes() and Reports() keep it.
      if (r.direction != VirtualDeviceModel::Direction::Output || !r.delivered) continue;
      const auto c = DecodeCommand(r.bytes);
      sent.push_back({c->code, c->image_type, c->length, c->block_number});
    }
    return sent;
  }

  // Raw output reports in the order they were sent, failed attempts included. With no failures,
  // index 0 is SETIMGTYPE and index n + 1 is block n when the first handshake attempt succeeds.
  std::vector<std::vector<std::uint8_t>> OutputBytes() const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : Reports()) {
      if (r.direction == VirtualDeviceModel::Direction::Output) out.push_back(r.bytes);
    }
    return out;
  }

  // The comparison yields 0 or 1, so the sum is the number of input reports on record.
  std::size_t InputReads() const {
    std::size_t reads = 0;
    for (const auto& r : Reports()) reads += r.direction == VirtualDeviceModel::Direction::Input;
    return reads;
  }

  // Copies the record while inside Inspect, so the tests work on a snapshot and hold no reference
  // into the model. The device exists only once Run has been called, so this and the helpers built
  // on it come after it.
  std::vector<VirtualDeviceModel::Report> Reports() const {
    std::vector<VirtualDeviceModel::Report> reports;
    device_->Inspect([&](const VirtualDeviceModel& m) { reports = m.reports(); });
    return reports;
  }

  std::vector<std::uint8_t> Received() const {
    std::vector<std::uint8_t> image;
    device_->Inspect([&](const VirtualDeviceModel& m) { image = m.received_image(); });
    return image;
  }

  // Counts through Delivered(), so a report whose sending failed does not count as sent.
  std::size_t CountSent(std::uint8_t code) const {
    std::size_t n = 0;
    for (const auto& c : Delivered()) n += c.code == code;
    return n;
  }

  // Called by Run with the new link before the job starts; left empty, the link passes everything
  // on unhooked.
  std::function<void(InterceptingLink&)> configure_link;
  ModelOptions model_options;
  StringLog log_;
  RecordingProgress progress_;
  RecordingTrace trace_;
  // Pauses are checked through the sleeps recorded here, and step sets how much time passes at a
  // look at the clock, so a timeout can be reached without waiting for it.
  FakeClock clock_;
  ConfigBlock config_block_;
  // Declared before link_, which refers to it: members are destroyed in reverse order, so the link
  // goes first.
  std::unique_ptr<VirtualDeviceConnection> device_;
  std::unique_ptr<InterceptingLink> link_;
  std::unique_ptr<ScriptedChoice> choice_;
  DownloadOutcome outcome_;  // of the last Run

 private:
  // The name of a parameterised test contains a slash, as in
  // "RetriesWithinElevenAttempts/ReadyAtOnce", so the directory may be nested and needs
  // create_directories. Removing it first clears what an interrupted run left behind.
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("job-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// Follows 3000 bytes all the way: blocks of 1024, 1024 and 952 bytes, then a closing DNLOAD of
// length 0 that carries the next block number, 3.
TEST_F(DownloadJobTest, ReadyDeviceTakesImageInBlocksWithExactLogAndWire) {
  const auto path = WriteImage(3000);
  ASSERT_TRUE(Run("ok", path));

  EXPECT_EQ(log_.text(),
            "\r\nRuntime file is loaded. File size: 3000 bytes.\r\n"
            "Start Runtime Transferring...\r\n"
            "Chip Revision : 1\r\n"
            "--- Runtime firmware is transmitted successfully ---\r\n\r\n");
  EXPECT_EQ(Delivered(), (std::vector<SentCommand>{Set(1), Dnload(0, 1024), Dnload(1, 1024),
                                                   Dnload(2, 952), Dnload(3, 0)}));
  // The closing block is not followed by a status read: one read for the handshake and three for
  // the data blocks make four.
  EXPECT_EQ(InputReads(), 4u) << "one handshake read, one acknowledgement per block";
  EXPECT_EQ(Received(), ReadFile(path));
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(trace_.lines, (std::vector<std::string>{"Start download file to device\n"}));

  // The report starts with the report ID 0x01, then the command 0x05 and the image type 0x01.
  const auto bytes = OutputBytes();
  EXPECT_EQ((std::vector<std::uint8_t>(bytes[0].begin(), bytes[0].begin() + 3)),
            (std::vector<std::uint8_t>{0x01, 0x05, 0x01}));
  // Index 3 is block 2, after SETIMGTYPE and blocks 0 and 1. Length and block number are
  // little-endian: B8 03 is 0x03B8, or 952, and 02 00 is block 2. The data starts at offset 6.
  EXPECT_EQ((std::vector<std::uint8_t>(bytes[3].begin(), bytes[3].begin() + 6)),
            (std::vector<std::uint8_t>{0x01, 0x01, 0xB8, 0x03, 0x02, 0x00}));
  // The closing report keeps the last block's data: the buffer is never cleared.
  EXPECT_EQ((std::vector<std::uint8_t>(bytes[4].begin(), bytes[4].begin() + 6)),
            (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_TRUE(std::equal(bytes[3].begin() + 6, bytes[3].end(), bytes[4].begin() + 6));
}

// The range is set once, to the file size. The position starts at 0 and moves on with the
// acknowledged data; the closing block carries none and adds no step.
TEST_F(DownloadJobTest, ProgressFollowsAcknowledgedBytes) {
  ASSERT_TRUE(Run("ok", WriteImage(3000)));
  EXPECT_EQ(progress_.ranges, (std::vector<std::int64_t>{3000}));
  EXPECT_EQ(progress_.positions, (std::vector<std::int64_t>{0, 1024, 2048, 3000}));
}

// With error-after=1, block 0 is acknowledged and block 1 is answered with an error, so the bar
// stays at 1024 and is neither reset nor filled.
TEST_F(DownloadJobTest, ProgressStaysWhereItStoodOnFailure) {
  ASSERT_FALSE(Run("error-after=1", WriteImage(3000)));
  EXPECT_EQ(progress_.positions, (std::vector<std::int64_t>{0, 1024}));
}

// Expected counts for one handshake. An attempt sends SETIMGTYPE and then either reads a status,
// which logs the chip revision, or fails to read one. In this table set_image_type therefore
// equals revision_lines + read_failures; "busy=5,fail-read=1:6" gives 11 = 5 + 6.
struct HandshakeCase {
  const char* name;
  const char* scenario;
  bool passes;
  std::size_t set_image_type;
  std::uint8_t recover_code;  // CLRSTATUS or ABORT
  std::size_t recovers;
  // One pause of a second follows a recovery command; a failed status read is retried without one.
  std::size_t pauses;
  std::size_t revision_lines;
  std::size_t read_failures;
};

class Handshake : public DownloadJobTest, public ::testing::WithParamInterface<HandshakeCase> {};

// Comparing the whole vector of sleeps checks both how many pauses there were and that they lasted
// 1000 ms. The last check makes sure that no block goes out unless the handshake succeeded.
TEST_P(Handshake, RetriesWithinElevenAttempts) {
  const auto& c = GetParam();
  EXPECT_EQ(Run(c.scenario, WriteImage(10)), c.passes);
  EXPECT_EQ(CountSent(kSet), c.set_image_type);
  EXPECT_EQ(CountSent(c.recover_code), c.recovers);
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(c.pauses, 1000ms));
  EXPECT_EQ(CountOf(log_.text(), "Chip Revision : 1\r\n"), c.revision_lines);
  EXPECT_EQ(CountOf(log_.text(), "GETSTATUS FAIL\r\n"), c.read_failures);
  EXPECT_EQ(CountSent(kDnload) > 0, c.passes);
}

// The limit is eleven attempts, whatever made them fail. "busy=10" uses ten and succeeds on the
// last, while "never-ready" recovers and pauses even after the eleventh. The error state is
// cleared with CLRSTATUS; another state, as in "busy=2:2", is left with ABORT.
INSTANTIATE_TEST_SUITE_P(
    Paths, Handshake,
    ::testing::Values(
        HandshakeCase{"ReadyAtOnce", "ok", true, 1, kClr, 0, 0, 1, 0},
        HandshakeCase{"ErrorStateThreeTimes", "busy=3", true, 4, kClr, 3, 3, 4, 0},
        HandshakeCase{"OtherStateTwiceIsAborted", "busy=2:2", true, 3, kAbort, 2, 2, 3, 0},
        HandshakeCase{"BusyTenTimesStillMakesIt", "busy=10", true, 11, kClr, 10, 10, 11, 0},
        HandshakeCase{"NeverReady", "never-ready", false, 11, kClr, 11, 11, 11, 0},
        HandshakeCase{"ReadFailsThenReady", "fail-read=1:3", true, 4, kClr, 0, 0, 1, 3},
        HandshakeCase{"ReadNeverWorks", "fail-read=1:11", false, 11, kClr, 0, 0, 0, 11},
        HandshakeCase{"ReadFailuresAndBusyShareCounter", "busy=5,fail-read=1:6", false, 11, kClr, 5,
                      5, 5, 6}),
    testing::ParamName{});

TEST_F(DownloadJobTest, NeverReadyEndsWithoutClosingMessage) {
  EXPECT_FALSE(Run("never-ready", WriteImage(10)));
  const std::string& text = log_.text();
  // 19 is the length of the expected line with its CR LF, so this compares the very end of the
  // log: running out of attempts adds no line of its own.
  EXPECT_EQ(text.substr(text.size() - 19), "Chip Revision : 1\r\n");
}

// A revision of 0 is not retried. One SETIMGTYPE goes out, then an ABORT that carries the same
// image type, and the job ends.
TEST_F(DownloadJobTest, ChipRevisionZeroIsRefusedWithAbort) {
  EXPECT_FALSE(Run("chip-rev=0", WriteImage(10)));
  EXPECT_EQ(Delivered(), (std::vector<SentCommand>{Set(1), {kAbort, 1, 0, 0}}));
  EXPECT_EQ(log_.text().substr(log_.text().find("Chip")),
            "Chip Revision : 0\r\n\r\nChip Revision wrong!!\r\n");
}

struct SetImageTypeFailureCase {
  const char* name;
  int radio;
  const char* log_tail;
};

class SetImageTypeFailure : public DownloadJobTest,
                            public ::testing::WithParamInterface<SetImageTypeFailureCase> {};

TEST_P(SetImageTypeFailure, HintsAtWriteProtectionOnlyForBootLoader) {
  const auto& c = GetParam();
  // The configuration choice parses its file as text, so it gets a real configuration fixture; the
  // other choices take arbitrary bytes.
  const auto path =
      c.radio == kRadioSoftwareConfig ? kFixtures / "config_00_to_0f.txt" : WriteImage(10);
  EXPECT_FALSE(Run("fail-send=1", path, {c.radio}));
  // 31 is the length of the searched line with its CR LF, so the comparison starts right after it
  // and covers the rest of the log.
  EXPECT_EQ(log_.text().substr(log_.text().find("Start Runtime Transferring...\r\n") + 31),
            c.log_tail);
  EXPECT_EQ(trace_.lines, (std::vector<std::string>{"Failed at SETIMGTYPE.\n"}));
  // A SETIMGTYPE that cannot be sent ends the job at once: the trace has one entry and no status
  // is read.
  EXPECT_EQ(InputReads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Choices, SetImageTypeFailure,
    ::testing::Values(SetImageTypeFailureCase{"Kvm", kRadioKvmSystemCode, "SETIMGETYPE FAIL\r\n"},
                      SetImageTypeFailureCase{
                          "BootLoader", kRadioBootLoader,
                          "SETIMGETYPE FAIL\r\nOr Boot loader is memory write protection\r\n"},
                      SetImageTypeFailureCase{"Config", kRadioSoftwareConfig,
                                              "SETIMGETYPE FAIL\r\n"}),
    testing::ParamName{});

TEST_F(DownloadJobTest, BootLoaderHintNotShownWhenOnlyDnloadFails) {
  // Send 1 is SETIMGTYPE and gets through. Sends 2 to 5 are the four attempts at block 0, which
  // all fail, so the job ends in the block phase with the boot loader still chosen.
  EXPECT_FALSE(Run("fail-send=2:4", WriteImage(10), {kRadioBootLoader}));
  EXPECT_EQ(CountOf(log_.text(), "write protection"), 0u);
}

// Send 2 is the CLRSTATUS that answers the busy state. Its failure is not retried, and the pause
// that normally follows a recovery does not happen.
TEST_F(DownloadJobTest, RecoverySendFailureEndsHandshake) {
  EXPECT_FALSE(Run("busy=1,fail-send=2", WriteImage(10)));
  EXPECT_EQ(log_.text().substr(log_.text().find("Chip")),
            "Chip Revision : 1\r\nSTATE_dfuIDLE FAIL\r\n");
  EXPECT_EQ(trace_.lines,
            (std::vector<std::string>{"The state of device cannot go back to STATE_dfuIDLE.\n"}));
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(DownloadJobTest, ImageTypeFollowsChoiceBetweenBinaryTypes) {
  // Start: KVM; attempts see KVM, boot loader, nothing selected, then KVM again.
  const auto path = WriteImage(3000);
  // Radio indices are not image types: index 0 (KVM) is announced as type 1, index 1 (boot loader)
  // as type 0 and index 2 (configuration) as type 2. Nothing selected at the third attempt repeats
  // the type before it, 0.
  ASSERT_TRUE(Run("busy=3", path, {0, 0, 1, kRadioNone, 0}));
  EXPECT_EQ(Delivered(), (std::vector<SentCommand>{Set(1),
                                                   {kClr, 1, 0, 0},
                                                   Set(0),
                                                   {kClr, 0, 0, 0},
                                                   Set(0),
                                                   {kClr, 0, 0, 0},
                                                   Set(1),
                                                   Dnload(0, 1024),
                                                   Dnload(1, 1024),
                                                   Dnload(2, 952),
                                                   Dnload(3, 0)}));
  EXPECT_EQ(Received(), ReadFile(path));
}

// The radio indices seen at the start and at each handshake attempt ("busy=3": four
// attempts), and what reached the device.
struct ChoiceChangeCase {
  const char* name;
  // The first entry is seen at the start of the job, the second at the first attempt, and so on.
  std::vector<int> radio;
  bool passes;
  std::vector<SentCommand> handshake;  // everything delivered before the first DNLOAD
};

class ChoiceChange : public DownloadJobTest,
                     public ::testing::WithParamInterface<ChoiceChangeCase> {};

// The choice is looked at before SETIMGTYPE is sent, so a forbidden switch leaves no trace of the
// new type on the wire. In {0, 0, 2} the first attempt sends type 1 and is cleared; the second
// sees the configuration and stops without sending.
TEST_P(ChoiceChange, SwitchBetweenBinaryAndConfigurationFailsBeforeNewTypeIsSent) {
  const auto& c = GetParam();
  const auto path = c.radio.front() == kRadioSoftwareConfig ? kFixtures / "config_00_to_0f.txt"
                                                            : WriteImage(3000);
  EXPECT_EQ(Run("busy=3", path, c.radio), c.passes);
  auto sent = Delivered();
  const auto first_block = std::find_if(sent.begin(), sent.end(),
                                        [](const SentCommand& s) { return s.code == kDnload; });
  // When the job fails there is no DNLOAD, first_block is the end, and everything delivered is
  // compared.
  EXPECT_EQ(std::vector<SentCommand>(sent.begin(), first_block), c.handshake);
  EXPECT_EQ(first_block != sent.end(), c.passes);
  const std::string error =
      "ERROR: Image type changed between binary and configuration during the download!!\r\n";
  if (c.passes) {
    EXPECT_EQ(CountOf(log_.text(), "ERROR"), 0u);
  } else {
    // Without this check a shorter log would make the subtraction below wrap around and substr
    // throw, instead of giving a plain test failure.
    ASSERT_GE(log_.text().size(), error.size());
    EXPECT_EQ(log_.text().substr(log_.text().size() - error.size()), error) << "the last line";
  }
}

// The switch can come at any attempt. {2, 1} fails on the first with nothing delivered, while {1,
// 1, 1, 1, 2} fails on the fourth, after three rounds of SETIMGTYPE and CLRSTATUS.
INSTANTIATE_TEST_SUITE_P(
    Radio, ChoiceChange,
    ::testing::Values(
        ChoiceChangeCase{"KvmToConfiguration", {0, 0, 2}, false, {Set(1), {kClr, 1, 0, 0}}},
        ChoiceChangeCase{
            "BootLoaderToConfigurationOnLastAttempt",
            {1, 1, 1, 1, 2},
            false,
            {Set(0), {kClr, 0, 0, 0}, Set(0), {kClr, 0, 0, 0}, Set(0), {kClr, 0, 0, 0}}},
        ChoiceChangeCase{"NothingSelectedToConfiguration",
                         {kRadioNone, kRadioNone, 2},
                         false,
                         {Set(0), {kClr, 0, 0, 0}}},
        ChoiceChangeCase{"ConfigurationToKvm", {2, 2, 0}, false, {Set(2), {kClr, 2, 0, 0}}},
        ChoiceChangeCase{"ConfigurationToBootLoader", {2, 1}, false, {}},
        // Nothing selected keeps the previous type, which for a first attempt is boot loader.
        ChoiceChangeCase{"ConfigurationThenNothingAtFirstAttempt", {2, kRadioNone}, false, {}},
        ChoiceChangeCase{
            "ConfigurationThenNothingKeepsConfiguration",
            {2, 2, kRadioNone},
            true,
            {Set(2), {kClr, 2, 0, 0}, Set(2), {kClr, 2, 0, 0}, Set(2), {kClr, 2, 0, 0}, Set(2)}},
        ChoiceChangeCase{
            "ConfigurationThroughout",
            {2},
            true,
            {Set(2), {kClr, 2, 0, 0}, Set(2), {kClr, 2, 0, 0}, Set(2), {kClr, 2, 0, 0}, Set(2)}}),
    testing::ParamName{});

TEST_F(DownloadJobTest, NothingSelectedAnnouncesBootLoaderFirst) {
  ASSERT_TRUE(Run("ok", WriteImage(10), {kRadioNone}));
  EXPECT_EQ(Delivered().front(), Set(0));
}

// A run of failed sends or reads, and whether the job outlasts it.
struct RetryCase {
  const char* name;
  const char* scenario;
  bool passes;
  // How many failures the log must show; in the send test this is also the number of pauses.
  std::size_t failures;
};

class DnloadSendFailure : public DownloadJobTest,
                          public ::testing::WithParamInterface<RetryCase> {};

// Sends are counted from 1: SETIMGTYPE, block 0, then block 1, so "fail-send=3:n" hits block 1.
// The logged 3b8 is hexadecimal for 952, the bytes left after that block (3000 - 2048). A pause
// follows the fourth failure too.
TEST_P(DnloadSendFailure, ResendsSameReportUpToFourTimes) {
  const auto& c = GetParam();
  EXPECT_EQ(Run(c.scenario, WriteImage(3000)), c.passes);
  EXPECT_EQ(CountOf(log_.text(), "DNLOAD FAIL, block number = 1, left len : 3b8\r\n"), c.failures);
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(c.failures, 1000ms));
  // Every attempt at block 1 carried the very same bytes.
  std::vector<std::vector<std::uint8_t>> block1;
  for (const auto& r : Reports()) {
    // Byte 4 is the low half of the block number, which is enough to tell the blocks of a
    // 3000-byte image apart. The raw record is searched because Delivered() would drop the failed
    // attempts.
    if (r.direction == VirtualDeviceModel::Direction::Output && r.bytes[1] == kDnload &&
        r.bytes[4] == 1) {
      block1.push_back(r.bytes);
    }
  }
  // Both cases come to four attempts: three failures and a success, or four failures. Stopping
  // here on a mismatch also keeps front() from being called on an empty list.
  ASSERT_EQ(block1.size(), c.failures + (c.passes ? 1 : 0));
  for (const auto& bytes : block1) EXPECT_EQ(bytes, block1.front());
}

INSTANTIATE_TEST_SUITE_P(Counts, DnloadSendFailure,
                         ::testing::Values(RetryCase{"ThreeThenSent", "fail-send=3:3", true, 3},
                                           RetryCase{"FourGiveUp", "fail-send=3:4", false, 4}),
                         testing::ParamName{});

class AckReadFailure : public DownloadJobTest, public ::testing::WithParamInterface<RetryCase> {};

// Read 1 belongs to the handshake, so "fail-read=2:n" hits the acknowledgement of block 0. Three
// failed reads are outlasted, a fourth ends the job; unlike failed sends, they are repeated
// without a pause.
TEST_P(AckReadFailure, GivesUpOnFourthFailedReadWithoutPause) {
  const auto& c = GetParam();
  EXPECT_EQ(Run(c.scenario, WriteImage(3000)), c.passes);
  EXPECT_EQ(CountOf(log_.text(), "Get status fail, block number = 0\r\n"), c.failures);
  EXPECT_TRUE(clock_.sleeps.empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, AckReadFailure,
                         ::testing::Values(RetryCase{"ThreeThenRead", "fail-read=2:3", true, 3},
                                           RetryCase{"FourGiveUp", "fail-read=2:4", false, 4}),
                         testing::ParamName{});

TEST_F(DownloadJobTest, WrongAcknowledgementKeepsPolling) {
  ASSERT_TRUE(Run("wrong-ack=0:5", WriteImage(3000)));
  // One handshake read, six for block 0 (five wrong answers and the right one), and one each for
  // blocks 1 and 2. A wrong block number is neither an error nor a reason to send the block again.
  EXPECT_EQ(InputReads(), 1u + 6u + 1u + 1u);
  EXPECT_TRUE(clock_.sleeps.empty());
}

TEST_F(DownloadJobTest, ErrorStateAfterBlockFails) {
  EXPECT_FALSE(Run("error-after=1", WriteImage(3000)));
  EXPECT_EQ(log_.text().substr(log_.text().find("Chip")),
            "Chip Revision : 1\r\nDownload failed at GET_STATUS\r\n");
  // Blocks 0 and 1: the block answered with an error is not sent again, and no closing block
  // follows.
  EXPECT_EQ(CountSent(kDnload), 2u);
}

TEST_F(DownloadJobTest, AcknowledgementWaitEndsAfterTimeLimit) {
  clock_.step = 1s;  // every look at the clock costs a second
  EXPECT_FALSE(Run("stop-ack=1", WriteImage(3000)));
  EXPECT_EQ(log_.text().substr(log_.text().find("Chip")),
            "Chip Revision : 1\r\n"
            "ERROR: Block number = 1 was not acknowledged within 30 seconds\r\n");
  // Two reads come before the wait, the handshake and the acknowledgement of block 0. At a second
  // per look at the clock, the 30-second limit leaves room for at most 31 more. It is an upper
  // bound, so the test does not fix how often the clock is read per poll.
  EXPECT_LE(InputReads(), 2u + 31u);
  EXPECT_EQ(CountSent(kDnload), 2u) << "no closing block after a timeout";
}

struct BlockCase {
  const char* name;
  std::size_t size;
  std::vector<SentCommand> blocks;
};

class BlockArithmetic : public DownloadJobTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(BlockArithmetic, SplitsIntoBlocksAndCloses) {
  const auto& c = GetParam();
  const auto path = WriteImage(c.size);
  ASSERT_TRUE(Run("ok", path));
  auto sent = Delivered();
  sent.erase(sent.begin());  // SETIMGTYPE
  EXPECT_EQ(sent, c.blocks);
  EXPECT_EQ(Received(), ReadFile(path));
}

// The edges of the split: exactly 1024 bytes make one full block and no empty remainder, 1025
// leave a block of one byte, and an empty file still sends one empty data block before the closing
// one.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BlockArithmetic,
    ::testing::Values(
        BlockCase{
            "Bytes3000", 3000, {Dnload(0, 1024), Dnload(1, 1024), Dnload(2, 952), Dnload(3, 0)}},
        BlockCase{"Bytes1024", 1024, {Dnload(0, 1024), Dnload(1, 0)}},
        BlockCase{"Bytes1025", 1025, {Dnload(0, 1024), Dnload(1, 1), Dnload(2, 0)}},
        BlockCase{"EmptyFileSendsEmptyBlockThenCloses", 0, {Dnload(0, 0), Dnload(1, 0)}}),
    testing::ParamName{});

TEST_F(DownloadJobTest, BlockNumberWrapsAfterFFFF) {
  // 65537 full blocks, numbered 0 to 0xFFFF and then 0 again. The closing block follows as 1,
  // which makes 65538 DNLOAD reports in all.
  constexpr std::size_t kBlocks = 0x10000 + 1;
  std::vector<std::uint16_t> numbers;
  configure_link = [&numbers](InterceptingLink& link) {
    link.on_send = [&numbers](std::span<const std::uint8_t> r) {
      // The number is taken from the report as it passes the link, because the model keeps no
      // record in this test.
      if (r[1] == kDnload) numbers.push_back(ReadU16(r, kBlockNumberOffset));
    };
  };
  // Keeping 64 MiB of reports would only cost memory here; the numbers are enough.
  model_options = {.keep_image = false, .record_reports = false};
  ASSERT_TRUE(Run("ok", WriteImage(kBlocks * kBlockDataSize)));
  ASSERT_EQ(numbers.size(), kBlocks + 1);
  EXPECT_EQ(numbers[0xFFFF], 0xFFFF);
  EXPECT_EQ(numbers[0x10000], 0x0000) << "block 0xFFFF is followed by block 0";
  EXPECT_EQ(numbers.back(), 0x0001) << "closing block";
  EXPECT_EQ(outcome_.block, kBlocks) << "the records count blocks without the wrap";
}

TEST_F(DownloadJobTest, ConfigurationGoesOutAsOne256ByteBlock) {
  const auto path = kFixtures / "config_00_to_0f.txt";
  ASSERT_TRUE(Run("ok", path, {kRadioSoftwareConfig}));
  EXPECT_EQ(Delivered(), (std::vector<SentCommand>{Set(2), Dnload(0, 256), Dnload(1, 0)}));
  const auto received = Received();
  ASSERT_EQ(received.size(), 256u);
  EXPECT_EQ((std::vector<std::uint8_t>(received.begin(), received.begin() + 4)),
            (std::vector<std::uint8_t>{0x7B, 0xFD, 0x02, 0x03}));
  // The bar counts the bytes of the text file, not the 256 that are sent: 16 lines of 49
  // characters (32 digits, 15 spaces, CR LF) make 784. The one acknowledged block takes it to the
  // end.
  EXPECT_EQ(progress_.ranges, (std::vector<std::int64_t>{784}));
  EXPECT_EQ(progress_.positions.back(), 784);
  EXPECT_EQ(CountOf(log_.text(), "wrong"), 0u);
}

// The file holds 48 values in 144 bytes. The job warns about the count but goes on, and the block
// still has its full 256 bytes, with 0xFF after the values that were read.
TEST_F(DownloadJobTest, ConfigurationWithWrongCountIsStillSent) {
  ASSERT_TRUE(Run("ok", kFixtures / "config_short.txt", {kRadioSoftwareConfig}));
  EXPECT_EQ(log_.text().substr(0, log_.text().find("Chip")),
            "\r\nRuntime file is loaded. File size: 144 bytes.\r\n"
            "The Length of SW Configuation in text file is wrong !!\r\n"
            "Start Runtime Transferring...\r\n");
  const auto received = Received();
  ASSERT_EQ(received.size(), 256u);
  EXPECT_EQ(received[0], 0x00) << "no checksum: the file's first value stays";
  EXPECT_EQ(received[255], 0xFF);
}

struct UnopenableCase {
  const char* name;
  std::string path;
};

class UnopenableImage : public DownloadJobTest,
                        public ::testing::WithParamInterface<UnopenableCase> {};

// The error is the whole log: there is no line about a loaded file, no progress range is set, and
// not even SETIMGTYPE reaches the device.
TEST_P(UnopenableImage, FailsBeforeTouchingDevice) {
  EXPECT_FALSE(Run("ok", GetParam().path));
  EXPECT_EQ(log_.text(), "ERROR: Cannot open this Runtime binary file!!\r\n");
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(progress_.ranges.empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, UnopenableImage,
                         ::testing::Values(UnopenableCase{"NeverChosen", "?????"},
                                           UnopenableCase{"Directory", BRINDLEIAP_FIXTURES}),
                         testing::ParamName{});

#ifndef _WIN32
// Windows has no FIFO in its file system.
TEST_F(DownloadJobTest, FifoIsRefusedWithoutWaitingForAWriter) {
  // WriteImage is used for the path it returns, in this test's own directory. The file itself has
  // to go again, since mkfifo fails when the name exists.
  const auto path = WriteImage(0, "fifo");
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(Run("ok", path));
  EXPECT_EQ(log_.text(), "ERROR: Cannot open this Runtime binary file!!\r\n");
  EXPECT_TRUE(Reports().empty());
}
#endif

struct ReportLengthCase {
  const char* name;
  // What the link says about the length of the device's input report; nullopt when it cannot tell.
  std::optional<std::uint16_t> declared;
  std::size_t handshake_read;
};

class InputReportLength : public DownloadJobTest,
                          public ::testing::WithParamInterface<ReportLengthCase> {};

// The handshake reads the declared length but no less than 8 bytes, so 4 becomes 8 and 64 stays
// 64. The 2000-byte image makes two blocks, hence the two acknowledgement reads of 8 after it.
TEST_P(InputReportLength, SizesHandshakeReadButAcknowledgementsReadEight) {
  const auto& c = GetParam();
  configure_link = [&c](InterceptingLink& link) { link.input_report_length = c.declared; };
  ASSERT_TRUE(Run("ok", WriteImage(2000)));
  EXPECT_EQ(link_->read_sizes, (std::vector<std::size_t>{c.handshake_read, 8, 8}));
}

INSTANTIATE_TEST_SUITE_P(
    Declared, InputReportLength,
    ::testing::Values(ReportLengthCase{"UnknownFallsBackToEight", std::nullopt, 8},
                      ReportLengthCase{"Eight", 8, 8}, ReportLengthCase{"ShorterStillEight", 4, 8},
                      ReportLengthCase{"LongerGetsItsSize", 64, 64}),
    testing::ParamName{});

TEST_F(DownloadJobTest, FileThatShrankIsNotSentShort) {
  const auto path = WriteImage(3000);
  configure_link = [&path](InterceptingLink& link) {
    link.on_send = [&path](std::span<const std::uint8_t> r) {
      // SETIMGTYPE goes out after the size was taken as 3000 and before the blocks are read, so
      // the file shrinks between the two. Block 0 is still complete; block 1 finds 1500 - 1024 =
      // 476 bytes and is not sent, nor is a closing block.
      if (r[1] == kSet) std::filesystem::resize_file(path, 1500);
    };
  };
  EXPECT_FALSE(Run("ok", path));
  EXPECT_EQ(log_.text().substr(log_.text().find("Chip")),
            "Chip Revision : 1\r\n"
            "ERROR: Runtime binary file ended early, block number = 1, expected 1024 bytes, "
            "read 476\r\n");
  EXPECT_EQ(Delivered(), (std::vector<SentCommand>{Set(1), Dnload(0, 1024)}));
}

// How the image file is changed while block 1 is on its way, and whether that is noticed
// before the closing block.
struct ChangedFileCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> change;
  bool passes;
};

class ChangedFile : public DownloadJobTest,
                    public ::testing::WithParamInterface<ChangedFileCase> {};

TEST_P(ChangedFile, IsRefusedBeforeClosingBlock) {
  const auto& c = GetParam();
  const auto path = WriteImage(3000);
  bool changed = false;
  configure_link = [&](InterceptingLink& link) {
    link.on_send = [&](std::span<const std::uint8_t> r) {
      // Acts on the first report for block 1 and no other, so the change happens once, in the
      // middle of the transfer.
      if (r[1] != kDnload || ReadU16(r, kBlockNumberOffset) != 1 || changed) return;
      changed = true;
      // Moved on explicitly, so that a coarse file system clock cannot hide the change.
      const auto before = std::filesystem::last_write_time(path);
      c.change(path);
      // Applied by name, so after a rename it lands on the new file and the one the job holds open
      // keeps its old time.
      std::filesystem::last_write_time(path, before + 2s);
    };
  };
  EXPECT_EQ(Run("ok", path), c.passes);
  ASSERT_TRUE(changed);
  // The data blocks go out in both outcomes, as the change is looked for after the last of them.
  // What a changed file loses is the closing block, without which the device is not told that the
  // image is complete.
  const std::vector<SentCommand> blocks{Dnload(0, 1024), Dnload(1, 1024), Dnload(2, 952)};
  auto sent = Delivered();
  sent.erase(sent.begin());  // SETIMGTYPE
  auto expected = blocks;
  if (c.passes) expected.push_back(Dnload(3, 0));
  EXPECT_EQ(sent, expected) << "no closing block for a changed file";
  if (!c.passes) {
    EXPECT_EQ(log_.text().substr(log_.text().find("Chip")),
              "Chip Revision : 1\r\nERROR: Runtime binary file changed while it was sent!!\r\n");
    EXPECT_EQ(progress_.positions.back(), 2048) << "the bar does not claim the whole file";
  }
}

const ChangedFileCase kChangedFiles[] = {
    {"RewrittenInPlaceSameSize",
     [](const std::filesystem::path& path) {
       // Opening for both reading and writing keeps the existing content. Offset 2500 lies in
       // block 2, so one byte changes while the size stays 3000.
       std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
       out.seekp(2500);
       out.put('\x5A');
     },
     false},
    {"Grown",
     [](const std::filesystem::path& path) {
       // The temporary stream is closed at the end of the statement, so the bytes are in the file
       // before the test sets its time.
       std::ofstream(path, std::ios::binary | std::ios::app) << "tail";
     },
     false},
    {"TouchedOnly", [](const std::filesystem::path&) {}, false},
#ifndef _WIN32
    // A save that writes a new file and renames it over the old one leaves the open file as it
    // was: what is sent is all old, so the job goes on. (Windows refuses to replace a file
    // that is open.)
    {"ReplacedByRename",
     [](const std::filesystem::path& path) {
       const auto fresh = path.parent_path() / "fresh.bin";
       std::ofstream(fresh, std::ios::binary) << "new";
       std::filesystem::rename(fresh, path);
     },
     true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Changes, ChangedFile, ::testing::ValuesIn(kChangedFiles),
                         testing::ParamName{});

TEST_F(DownloadJobTest, ConfigurationFileChangedWhileSentIsNotAChangedImage) {
  // The configuration block is built before the handshake; its text file is not looked at
  // again.
  const auto path = WriteImage(0, "config.txt");
  // WriteImage creates an empty file in the test's directory and the fixture is copied over it, so
  // that the hook appends to a copy and the shared fixture stays as it is.
  std::filesystem::copy_file(kFixtures / "config_00_to_0f.txt", path,
                             std::filesystem::copy_options::overwrite_existing);
  configure_link = [&path](InterceptingLink& link) {
    link.on_send = [&path](std::span<const std::uint8_t> r) {
      if (r[1] == kDnload) std::ofstream(path, std::ios::app) << "00\n";
    };
  };
  ASSERT_TRUE(Run("ok", path, {kRadioSoftwareConfig}));
  EXPECT_EQ(Delivered().back(), Dnload(1, 0));
}

// Every way a job ends is one kind, with the block it ended at and the Status line of the step
// that failed (none where the step writes none), so that nothing has to read the lines back.
struct OutcomeCase {
  std::string name;
  std::string scenario;
  std::size_t image_size;
  std::vector<int> radio;
  OutcomeKind kind;
  // The block at which the job ended: 0 if it failed in the handshake, the number of the closing
  // block if it passed, so 3 for 3000 bytes.
  std::uint64_t block;
  // Given without the CR LF that ends it in the log.
  std::string failing_line;
  std::uint64_t acknowledged;
};

class JobOutcome : public DownloadJobTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(JobOutcome, NamesHowAndWhereTheJobEnded) {
  const OutcomeCase& c = GetParam();
  const bool passed = Run(c.scenario, WriteImage(c.image_size), c.radio);
  EXPECT_EQ(passed, c.kind == OutcomeKind::Passed);
  // The names are compared rather than the enum values, so a mismatch prints readable text.
  EXPECT_EQ(KindName(outcome_.kind), KindName(c.kind)) << log_.text();
  EXPECT_EQ(outcome_.block, c.block) << log_.text();
  EXPECT_EQ(outcome_.failing_line, c.failing_line) << log_.text();
  EXPECT_EQ(outcome_.bytes_acknowledged, c.acknowledged);
  // The size to send is filled in for failed jobs too, even when the handshake did not get
  // through.
  EXPECT_EQ(outcome_.bytes_to_send, c.image_size);
  // The failing line is one the job wrote, not a text of its own.
  if (!c.failing_line.empty()) {
    EXPECT_NE(log_.text().find(c.failing_line), std::string::npos);
  }
  EXPECT_EQ(outcome_.Reason().empty(), c.kind == OutcomeKind::Passed);
}

// The acknowledged bytes are those of the full blocks before the failing one: a failure at block 1
// leaves 1024, at block 2 it leaves 2048. A device removed at block 1 ends just like a block that
// could not be sent. For the boot loader, the failing line is the error itself and not the write
// protection hint logged after it.
INSTANTIATE_TEST_SUITE_P(
    Endings, JobOutcome,
    ::testing::Values(
        OutcomeCase{"Passed", "ok", 3000, {kRadioKvmSystemCode}, OutcomeKind::Passed, 3, "", 3000},
        OutcomeCase{"NeverReady",
                    "never-ready",
                    3000,
                    {kRadioKvmSystemCode},
                    OutcomeKind::NeverReady,
                    0,
                    "",
                    0},
        OutcomeCase{"ChipRevisionZero",
                    "chip-rev=0",
                    3000,
                    {kRadioKvmSystemCode},
                    OutcomeKind::HandshakeRefused,
                    0,
                    "Chip Revision wrong!!",
                    0},
        OutcomeCase{"SetImageTypeNotSent",
                    "fail-send=1",
                    3000,
                    {kRadioBootLoader},
                    OutcomeKind::SendFailed,
                    0,
                    "SETIMGETYPE FAIL",
                    0},
        OutcomeCase{"HandshakeStatusNeverRead",
                    "fail-read=1:11",
                    3000,
                    {kRadioKvmSystemCode},
                    OutcomeKind::StatusReadFailed,
                    0,
                    "GETSTATUS FAIL",
                    0},
        OutcomeCase{"BlockNotSent",
                    "fail-send=3:4",
                    3000,
                    {kRadioKvmSystemCode},
                    OutcomeKind::SendFailed,
                    1,
                    "DNLOAD FAIL, block number = 1, left len : 3b8",
                    1024},
        OutcomeCase{"BlockErrorState",
                    "error-after=2",
                    3000,
                    {kRadioKvmSystemCode},
                    OutcomeKind::BlockNotAcknowledged,
                    2,
                    "Download failed at GET_STATUS",
                    2048},
        OutcomeCase{"RemovedMidway",
                    "remove-at=1",
                    3000,
                    {kRadioKvmSystemCode},
                    OutcomeKind::SendFailed,
                    1,
                    "DNLOAD FAIL, block number = 1, left len : 3b8",
                    1024},
        OutcomeCase{"TypeMovedToConfiguration",
                    "busy=1",
                    3000,
                    {kRadioKvmSystemCode, kRadioKvmSystemCode, kRadioSoftwareConfig},
                    OutcomeKind::ImageTypeChanged,
                    0,
                    "ERROR: Image type changed between binary and configuration during the "
                    "download!!",
                    0}),
    testing::ParamName{});

}  // namespace
}  // namespace brindle
