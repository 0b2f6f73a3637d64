// The uhid front end against a socket standing in for /dev/uhid: what it writes is what the
// kernel would read, and the events the test writes are what the kernel would queue.
#include "simulator/uhid/uhid_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "device/linux/report_descriptor.h"
#include "engine/report_descriptor_bytes.h"
#include "simulator/uhid/kernel_log_watch.h"
#include "simulator/uhid/uhid_model_player.h"

namespace brindle {
namespace {

// The kernel's end of a SOCK_SEQPACKET pair: one event per message, as on /dev/uhid.
class FakeKernel {
 public:
  FakeKernel() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    kernel_fd_ = fds[0];
    device_fd_ = fds[1];
  }
  ~FakeKernel() {
    if (kernel_fd_ >= 0) close(kernel_fd_);
  }
  // The end the device under test owns.
  int TakeDeviceFd() { return std::exchange(device_fd_, -1); }

  void Queue(const uhid_event& event) {
    ASSERT_EQ(write(kernel_fd_, &event, sizeof event), static_cast<ssize_t>(sizeof event));
  }
  // The next event the device wrote; type 0xFFFFFFFF when there is none.
  uhid_event Next() {
    uhid_event event{};
    if (read(kernel_fd_, &event, sizeof event) <= 0) event.type = 0xFFFFFFFF;
    return event;
  }

 private:
  int kernel_fd_ = -1;
  int device_fd_ = -1;
};

uhid_event OutputEvent(std::span<const std::uint8_t> report,
                       std::uint8_t rtype = UHID_OUTPUT_REPORT) {
  uhid_event event{};
  event.type = UHID_OUTPUT;
  std::copy(report.begin(), report.end(), event.u.output.data);
  event.u.output.size = static_cast<__u16>(report.size());
  event.u.output.rtype = rtype;
  return event;
}

uhid_event SetReportEvent(std::uint32_t id, std::span<const std::uint8_t> report,
                          std::uint8_t rtype = UHID_OUTPUT_REPORT) {
  uhid_event event{};
  event.type = UHID_SET_REPORT;
  event.u.set_report.id = id;
  event.u.set_report.rnum = report.empty() ? 0 : report[0];
  event.u.set_report.rtype = rtype;
  std::copy(report.begin(), report.end(), event.u.set_report.data);
  event.u.set_report.size = static_cast<__u16>(report.size());
  return event;
}

uhid_event GetReportEvent(std::uint32_t id, std::uint8_t rnum = kReportId,
                          std::uint8_t rtype = UHID_INPUT_REPORT) {
  uhid_event event{};
  event.type = UHID_GET_REPORT;
  event.u.get_report = {.id = id, .rnum = rnum, .rtype = rtype};
  return event;
}

UhidDeviceInfo Named(std::string name) {
  UhidDeviceInfo info;
  info.name = std::move(name);
  return info;
}

TEST(BrindleReportDescriptorTest, DeclaresTheReportsOfTheProtocol) {
  const auto lengths = ParseReportLengths(kBrindleReportDescriptor);
  ASSERT_TRUE(lengths.has_value());
  EXPECT_EQ(lengths->output, kOutputReportSize);
  EXPECT_EQ(lengths->input, kStatusReportSize);
  EXPECT_EQ(lengths->feature, 0);
}

TEST(UhidDeviceTest, CreateSendsTheDeviceDescription) {
  FakeKernel kernel;
  UhidDevice device(kernel.TakeDeviceFd());
  const UhidDeviceInfo info{.name = "test device",
                            .serial = "SN-0042",
                            .vendor_id = 0x7A3E,
                            .product_id = 0x5C21,
                            .version = 0x0100,
                            .report_descriptor = {0x06, 0x00, 0xFF, 0xC0}};
  std::string error;
  ASSERT_TRUE(device.Create(info, &error)) << error;

  const uhid_event event = kernel.Next();
  ASSERT_EQ(event.type, UHID_CREATE2);
  EXPECT_STREQ(reinterpret_cast<const char*>(event.u.create2.name), "test device");
  EXPECT_STREQ(reinterpret_cast<const char*>(event.u.create2.uniq), "SN-0042");
  EXPECT_EQ(event.u.create2.bus, BUS_USB);
  EXPECT_EQ(event.u.create2.vendor, 0x7A3Eu);
  EXPECT_EQ(event.u.create2.product, 0x5C21u);
  ASSERT_EQ(event.u.create2.rd_size, 4);
  EXPECT_EQ(event.u.create2.rd_data[2], 0xFF);
  EXPECT_TRUE(device.created());
}

TEST(UhidDeviceTest, OverlongNameIsCutAndTerminated) {
  FakeKernel kernel;
  UhidDevice device(kernel.TakeDeviceFd());
  ASSERT_TRUE(device.Create(Named(std::string(300, 'x')), nullptr));
  const uhid_event event = kernel.Next();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(event.u.create2.name)).size(), 127u);
}

// The kernel keeps 64 bytes with the terminating zero; a cut serial number would select the
// wrong device, so it is refused instead.
TEST(UhidDeviceTest, OverlongSerialIsRefused) {
  FakeKernel kernel;
  UhidDevice device(kernel.TakeDeviceFd());
  UhidDeviceInfo info = Named("d");
  info.serial = std::string(64, 's');
  std::string error;
  EXPECT_FALSE(device.Create(info, &error));
  EXPECT_EQ(error, "serial number too long");
  EXPECT_FALSE(device.created());
  EXPECT_EQ(kernel.Next().type, 0xFFFFFFFFu);
}

TEST(UhidDeviceTest, DestroyIsSentOnceAndByTheDestructorWhenForgotten) {
  FakeKernel kernel;
  {
    UhidDevice device(kernel.TakeDeviceFd());
    ASSERT_TRUE(device.Create(Named("d"), nullptr));
    kernel.Next();
  }
  EXPECT_EQ(kernel.Next().type, UHID_DESTROY);
  EXPECT_EQ(kernel.Next().type, 0xFFFFFFFFu);
}

TEST(UhidDeviceTest, ReadsOutputAndGetReportEvents) {
  FakeKernel kernel;
  UhidDevice device(kernel.TakeDeviceFd());
  const std::vector<std::uint8_t> report = {kReportId, 0x05, 0x02};
  kernel.Queue(OutputEvent(report));
  kernel.Queue(GetReportEvent(77, 1, UHID_INPUT_REPORT));

  UhidEvent event;
  ASSERT_TRUE(device.ReadEvent(event, nullptr));
  ASSERT_EQ(event.kind, UhidEvent::Kind::Output);
  EXPECT_EQ(event.report_type, UhidReportType::Output);
  EXPECT_EQ(std::vector(event.data.begin(), event.data.end()), report);

  ASSERT_TRUE(device.ReadEvent(event, nullptr));
  ASSERT_EQ(event.kind, UhidEvent::Kind::GetReport);
  EXPECT_EQ(event.request_id, 77u);
  EXPECT_EQ(event.report_number, 1);
  EXPECT_EQ(event.report_type, UhidReportType::Input);

  ASSERT_TRUE(device.ReadEvent(event, nullptr));
  EXPECT_EQ(event.kind, UhidEvent::Kind::None);
}

TEST(UhidDeviceTest, OutputSizeBeyondTheEventIsClamped) {
  FakeKernel kernel;
  UhidDevice device(kernel.TakeDeviceFd());
  uhid_event bogus = OutputEvent({});
  bogus.u.output.size = UHID_DATA_MAX + 100;
  kernel.Queue(bogus);
  UhidEvent event;
  ASSERT_TRUE(device.ReadEvent(event, nullptr));
  EXPECT_EQ(event.data.size(), static_cast<std::size_t>(UHID_DATA_MAX));
}

TEST(UhidDeviceTest, ReplyCarriesIdErrorAndReport) {
  FakeKernel kernel;
  UhidDevice device(kernel.TakeDeviceFd());
  const std::uint8_t status[kStatusReportSize] = {kReportId, 0x10, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(device.ReplyGetReport(9, 0, status, nullptr));
  ASSERT_TRUE(device.ReplyGetReport(10, EIO, status, nullptr));

  uhid_event reply = kernel.Next();
  ASSERT_EQ(reply.type, UHID_GET_REPORT_REPLY);
  EXPECT_EQ(reply.u.get_report_reply.id, 9u);
  EXPECT_EQ(reply.u.get_report_reply.err, 0);
  ASSERT_EQ(reply.u.get_report_reply.size, kStatusReportSize);
  EXPECT_EQ(reply.u.get_report_reply.data[1], 0x10);

  reply = kernel.Next();
  EXPECT_EQ(reply.u.get_report_reply.id, 10u);
  EXPECT_EQ(reply.u.get_report_reply.err, EIO);
  EXPECT_EQ(reply.u.get_report_reply.size, 0);
}

// The player between a fake kernel and the model; the host side is played by the test.
class UhidModelPlayerTest : public ::testing::Test {
 protected:
  void Start(const std::string& scenario_text, bool exit_after_download = false) {
    device_ = std::make_unique<UhidDevice>(kernel_.TakeDeviceFd());
    ASSERT_TRUE(device_->Create(Named("d"), nullptr));
    ASSERT_EQ(kernel_.Next().type, UHID_CREATE2);
    const auto scenario = Scenario::Parse(scenario_text, nullptr);
    ASSERT_TRUE(scenario.has_value());
    player_ = std::make_unique<UhidModelPlayer>(
        *device_, *scenario,
        PlayerOptions{.output = output_, .exit_after_download = exit_after_download},
        [this](std::string_view text) { log_ += std::string(text) + "\n"; },
        status_on_interrupt_in_);
  }
  void TearDown() override { std::filesystem::remove(output_); }

  // As an output event, or as Set_Report when by_set_report_, which must be answered with
  // success before anything else.
  UhidModelPlayer::Outcome Send(const OutputReport& report) {
    if (!by_set_report_) {
      kernel_.Queue(OutputEvent(report));
      return player_->HandleEvents();
    }
    const auto [outcome, reply] = SendBySetReport(report);
    EXPECT_EQ(reply.type, UHID_SET_REPORT_REPLY);
    EXPECT_EQ(reply.u.set_report_reply.id, request_id_);
    EXPECT_EQ(reply.u.set_report_reply.err, 0);
    return outcome;
  }
  // The outcome, and the device's first event after it (type 0xFFFFFFFF: none).
  std::pair<UhidModelPlayer::Outcome, uhid_event> SendBySetReport(
      std::span<const std::uint8_t> report, std::uint8_t rtype = UHID_OUTPUT_REPORT) {
    kernel_.Queue(SetReportEvent(++request_id_, report, rtype));
    const auto outcome = player_->HandleEvents();
    return {outcome, kernel_.Next()};
  }
  // The device's answer to a status request: its error code and, on success, the status.
  std::pair<int, DeviceStatus> ReadStatus(std::uint8_t rnum = kReportId,
                                          std::uint8_t rtype = UHID_INPUT_REPORT) {
    kernel_.Queue(GetReportEvent(++request_id_, rnum, rtype));
    EXPECT_EQ(player_->HandleEvents(), UhidModelPlayer::Outcome::KeepGoing);
    const uhid_event reply = kernel_.Next();
    EXPECT_EQ(reply.type, UHID_GET_REPORT_REPLY);
    EXPECT_EQ(reply.u.get_report_reply.id, request_id_);
    if (reply.u.get_report_reply.err != 0) return {reply.u.get_report_reply.err, {}};
    EXPECT_EQ(reply.u.get_report_reply.size, kStatusReportSize);
    return {0, DecodeStatus(std::span(reply.u.get_report_reply.data, kStatusReportSize))};
  }
  void Handshake() {
    EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
    ASSERT_EQ(Send(report_), UhidModelPlayer::Outcome::KeepGoing);
    ASSERT_EQ(ReadStatus().second.state, STATE_dfuIDLE);
  }
  UhidModelPlayer::Outcome SendBlock(std::uint16_t number, std::span<const std::uint8_t> data) {
    EncodeDnload(report_, number, data);
    return Send(report_);
  }
  std::vector<std::uint8_t> Written() const {
    std::ifstream file(output_, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  FakeKernel kernel_;
  std::unique_ptr<UhidDevice> device_;
  std::unique_ptr<UhidModelPlayer> player_;
  std::filesystem::path output_ = std::filesystem::temp_directory_path() /
                                  ("uhid_player_test_" + std::to_string(getpid()) + ".bin");
  std::string log_;
  OutputReport report_{};
  std::uint32_t request_id_ = 0;
  bool by_set_report_ = false;
  bool status_on_interrupt_in_ = false;
};

// The host's kernel sends output reports as output events, or as Set_Report when usbhid's
// quirk for the device is set: the device takes both alike.
class UhidDeliveryPathTest : public UhidModelPlayerTest,
                             public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { by_set_report_ = GetParam(); }
};

TEST_P(UhidDeliveryPathTest, DownloadEndsWithTheImageWritten) {
  Start("ok");
  Handshake();
  std::vector<std::uint8_t> image(1500);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);

  ASSERT_EQ(SendBlock(0, std::span(image).first(1024)), UhidModelPlayer::Outcome::KeepGoing);
  auto [error, status] = ReadStatus();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(status.state, STATE_dfuDNLOAD_IDLE);
  EXPECT_EQ(status.next_block, 1);
  ASSERT_EQ(SendBlock(1, std::span(image).subspan(1024)), UhidModelPlayer::Outcome::KeepGoing);
  EXPECT_EQ(ReadStatus().second.next_block, 2);
  EXPECT_TRUE(Written().empty()) << "written before the download ended";

  EncodeTerminator(report_, 2);
  EXPECT_EQ(Send(report_), UhidModelPlayer::Outcome::KeepGoing);
  EXPECT_EQ(Written(), image);
  EXPECT_EQ(player_->downloads_completed(), 1);
  EXPECT_TRUE(device_->created());
  // Four reports: the handshake, two blocks and the closing one, all counted by their path.
  EXPECT_EQ(player_->set_reports(), GetParam() ? 4 : 0);
  EXPECT_EQ(player_->output_events(), GetParam() ? 0 : 4);
}

// The closing block is acknowledged before the device goes: the host's last send succeeds.
TEST_P(UhidDeliveryPathTest, ExitAfterDownloadRemovesTheDevice) {
  Start("ok", /*exit_after_download=*/true);
  Handshake();
  EncodeTerminator(report_, 0);
  EXPECT_EQ(Send(report_), UhidModelPlayer::Outcome::Finished);
  // By Set_Report, Send() has already checked the successful answer that came first.
  EXPECT_EQ(kernel_.Next().type, UHID_DESTROY);
  EXPECT_FALSE(device_->created());
}

INSTANTIATE_TEST_SUITE_P(Paths, UhidDeliveryPathTest, ::testing::Bool(), [](const auto& row) {
  return std::string(row.param ? "SetReport" : "OutputEvent");
});

TEST_F(UhidModelPlayerTest, RemovalAtABlockDestroysTheDeviceKeepingEarlierBlocks) {
  Start("remove-at=1");
  Handshake();
  const std::vector<std::uint8_t> block(1024, 0xA5);
  ASSERT_EQ(SendBlock(0, block), UhidModelPlayer::Outcome::KeepGoing);
  ReadStatus();
  EXPECT_EQ(SendBlock(1, block), UhidModelPlayer::Outcome::Finished);
  EXPECT_EQ(kernel_.Next().type, UHID_DESTROY);
  EXPECT_EQ(Written(), block);
  EXPECT_NE(log_.find("removes the device at block 1"), std::string::npos) << log_;
}

// A device that vanishes does not answer: the host's pending Set_Report fails.
TEST_F(UhidModelPlayerTest, RemovalBySetReportLeavesTheRequestUnanswered) {
  Start("remove-at=0");
  by_set_report_ = true;
  Handshake();
  EncodeDnload(report_, 0, std::vector<std::uint8_t>(8, 1));
  const auto [outcome, next] = SendBySetReport(report_);
  EXPECT_EQ(outcome, UhidModelPlayer::Outcome::Finished);
  EXPECT_EQ(next.type, UHID_DESTROY);
}

// Over Set_Report the host waits for the answer, so a failed send reaches it.
TEST_F(UhidModelPlayerTest, FailedSendBySetReportIsAnsweredWithEio) {
  Start("fail-send=1");
  EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  auto [outcome, reply] = SendBySetReport(report_);
  EXPECT_EQ(outcome, UhidModelPlayer::Outcome::KeepGoing);
  ASSERT_EQ(reply.type, UHID_SET_REPORT_REPLY);
  EXPECT_EQ(reply.u.set_report_reply.err, EIO);
  std::tie(outcome, reply) = SendBySetReport(report_);
  EXPECT_EQ(reply.u.set_report_reply.err, 0);
  EXPECT_EQ(player_->model().image_type(), ImageType::KvmSystemCode);
}

TEST_F(UhidModelPlayerTest, FailedReadIsAnsweredWithEio) {
  Start("fail-read=1");
  EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  Send(report_);
  EXPECT_EQ(ReadStatus().first, EIO);
  EXPECT_EQ(ReadStatus().first, 0);
}

// For a host whose status read returns the last input report (Wine), each output report the
// model takes is followed by its status on interrupt IN, by either path; a status read then
// answers that same status and counts no read of the scenario's.
class UhidStatusOnInterruptInTest : public UhidModelPlayerTest,
                                    public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    by_set_report_ = GetParam();
    status_on_interrupt_in_ = true;
  }
  // The status the device sent on interrupt IN; state 0xFF when it sent none.
  DeviceStatus InputStatus() {
    const uhid_event event = kernel_.Next();
    if (event.type != UHID_INPUT2) return DeviceStatus{.state = 0xFF};
    EXPECT_EQ(event.u.input2.size, kStatusReportSize);
    EXPECT_EQ(event.u.input2.data[0], kReportId);
    return DecodeStatus(std::span(event.u.input2.data, kStatusReportSize));
  }
};

TEST_P(UhidStatusOnInterruptInTest, EachTakenReportIsFollowedByItsStatus) {
  Start("busy=1");
  EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  ASSERT_EQ(Send(report_), UhidModelPlayer::Outcome::KeepGoing);
  // The scenario's one busy answer is spent on the status sent, not on the read after it.
  EXPECT_EQ(InputStatus().state, STATE_dfuERROR);
  EXPECT_EQ(ReadStatus().second.state, STATE_dfuERROR);
  ASSERT_EQ(Send(report_), UhidModelPlayer::Outcome::KeepGoing);
  EXPECT_EQ(InputStatus().state, STATE_dfuIDLE);

  const std::vector<std::uint8_t> block(100, 3);
  ASSERT_EQ(SendBlock(0, block), UhidModelPlayer::Outcome::KeepGoing);
  const DeviceStatus after_block = InputStatus();
  EXPECT_EQ(after_block.state, STATE_dfuDNLOAD_IDLE);
  EXPECT_EQ(after_block.next_block, 1);
  EXPECT_EQ(ReadStatus().second.next_block, 1);
  EXPECT_EQ(player_->input_reports(), 3);
}

// Sent when the host opens the device, before any output report: a host that answers status
// reads with the last input report would otherwise have only zeros (chip revision 0) for a read
// that overtakes the answer. It spends none of the scenario's reads.
TEST_P(UhidStatusOnInterruptInTest, OpeningTheDeviceSendsItsStatusAsItStands) {
  Start("busy=1,chip-rev=3");
  uhid_event open{};
  open.type = UHID_OPEN;
  kernel_.Queue(open);
  ASSERT_EQ(player_->HandleEvents(), UhidModelPlayer::Outcome::KeepGoing);
  const DeviceStatus opening = InputStatus();
  EXPECT_EQ(opening.state, STATE_dfuIDLE);
  EXPECT_EQ(opening.chip_revision, 3);
  EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  ASSERT_EQ(Send(report_), UhidModelPlayer::Outcome::KeepGoing);
  EXPECT_EQ(InputStatus().state, STATE_dfuERROR);
  EXPECT_EQ(player_->input_reports(), 2);
}

TEST_P(UhidStatusOnInterruptInTest, AFailedSendIsFollowedByNoStatus) {
  Start("fail-send=1");
  EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  if (GetParam()) {
    const auto [outcome, reply] = SendBySetReport(report_);
    EXPECT_EQ(outcome, UhidModelPlayer::Outcome::KeepGoing);
    EXPECT_EQ(reply.u.set_report_reply.err, EIO);
  } else {
    kernel_.Queue(OutputEvent(report_));
    EXPECT_EQ(player_->HandleEvents(), UhidModelPlayer::Outcome::KeepGoing);
  }
  EXPECT_EQ(kernel_.Next().type, 0xFFFFFFFFu);
  EXPECT_EQ(player_->input_reports(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, UhidStatusOnInterruptInTest, ::testing::Bool(),
                         [](const auto& row) {
                           return std::string(row.param ? "SetReport" : "OutputEvent");
                         });

// Without the option nothing comes on interrupt IN.
TEST_F(UhidModelPlayerTest, SendsNoStatusOnInterruptInUnlessAsked) {
  Start("ok");
  Handshake();
  EXPECT_EQ(kernel_.Next().type, 0xFFFFFFFFu);
  EXPECT_EQ(player_->input_reports(), 0);
}

// The host's status read waits for the answer; its output reports do not.
TEST_F(UhidModelPlayerTest, ReadLatencyDelaysOnlyTheStatusAnswer) {
  constexpr auto kDelay = std::chrono::milliseconds(150);
  Start("read-latency=150");
  EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Send(report_), UhidModelPlayer::Outcome::KeepGoing);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDelay);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadStatus().second.state, STATE_dfuIDLE);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
}

TEST_F(UhidModelPlayerTest, NewHandshakeAfterADownloadStartsOver) {
  Start("ok");
  Handshake();
  const std::vector<std::uint8_t> first(10, 1);
  SendBlock(0, first);
  ReadStatus();
  EncodeTerminator(report_, 1);
  Send(report_);

  Handshake();
  const std::vector<std::uint8_t> second(20, 2);
  SendBlock(0, second);
  EXPECT_EQ(ReadStatus().second.next_block, 1);
  EncodeTerminator(report_, 1);
  Send(report_);
  EXPECT_EQ(Written(), second);
  EXPECT_EQ(player_->downloads_completed(), 2);
}

struct RefusedRequest {
  const char* name;
  std::uint8_t report_number;
  std::uint8_t report_type;
};

class UhidRefusedRequestTest : public UhidModelPlayerTest,
                               public ::testing::WithParamInterface<RefusedRequest> {};

TEST_P(UhidRefusedRequestTest, IsAnsweredWithEioWithoutTouchingTheModel) {
  Start("fail-read=1");
  EXPECT_EQ(ReadStatus(GetParam().report_number, GetParam().report_type).first, EIO);
  // Had the refused request reached the model, it would have been the read made to fail.
  EXPECT_EQ(ReadStatus().first, EIO);
  EXPECT_EQ(ReadStatus().first, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, UhidRefusedRequestTest,
    ::testing::Values(RefusedRequest{"FeatureReport", kReportId, UHID_FEATURE_REPORT},
                      RefusedRequest{"OutputReport", kReportId, UHID_OUTPUT_REPORT},
                      RefusedRequest{"OtherReportId", 2, UHID_INPUT_REPORT}),
    [](const auto& row) { return std::string(row.param.name); });

// The device has no feature reports: such a Set_Report is refused at once and the model never
// sees it.
TEST_F(UhidModelPlayerTest, FeatureSetReportIsRefusedAtOnce) {
  Start("ok");
  EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  const auto [outcome, reply] = SendBySetReport(report_, UHID_FEATURE_REPORT);
  EXPECT_EQ(outcome, UhidModelPlayer::Outcome::KeepGoing);
  ASSERT_EQ(reply.type, UHID_SET_REPORT_REPLY);
  EXPECT_EQ(reply.u.set_report_reply.id, request_id_);
  EXPECT_EQ(reply.u.set_report_reply.err, EIO);
  EXPECT_FALSE(player_->model().image_type().has_value());
  EXPECT_EQ(player_->set_reports(), 0);
}

TEST_F(UhidModelPlayerTest, OutputOfAnotherReportTypeIsIgnored) {
  Start("ok");
  EncodeImageTypeCommand(report_, Command::SETIMGTYPE, ImageType::KvmSystemCode);
  kernel_.Queue(OutputEvent(report_, UHID_FEATURE_REPORT));
  player_->HandleEvents();
  EXPECT_FALSE(player_->model().image_type().has_value());
}

TEST(KernelLogWatchTest, CountsOnlyFullQueuesOfOurDevice) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  KernelLogWatch watch(fds[1], "0003:7A3E:5C21.");
  const std::string records[] = {
      "4,100,5000,-;hid-generic 0003:7A3E:5C21.0001: Output queue is full\n"
      " SUBSYSTEM=hid\n",
      "4,101,5001,-;hid-generic 0003:7A3E:0001.0002: Output queue is full\n",
      "6,102,5002,-;hid-generic 0003:7A3E:5C21.0001: hidraw0: USB HID v1.00 Device\n",
      "4,103,5003,-;hid-generic 0003:7A3E:5C21.0003: Output queue is full\n",
  };
  for (const auto& record : records) {
    ASSERT_EQ(write(fds[0], record.data(), record.size()), static_cast<ssize_t>(record.size()));
  }
  EXPECT_EQ(watch.CountDrops(), 2);
  EXPECT_EQ(watch.CountDrops(), 0);
  close(fds[0]);
}

}  // namespace
}  // namespace brindle
