// One writer per device: a connection holds its node's advisory lock, and a search passes a
// node that another open (another front end) holds, saying so as a Busy diagnostic.
//
// umockdev stands each emulated node in with a plain file of its test bed, which every open
// of /dev/hidrawN reaches (only ioctls go to the handlers), so flock() on emulated nodes
// behaves as on real ones: opens in this process and in child processes exclude each other.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/exit_codes.h"
#include "device/linux/hid_device_finder.h"
#include "device/linux/unique_fd.h"
#include "engine/report_protocol.h"
#include "tests/device/linux/umockdev_fixture.h"
#include "tests/engine/job_fakes.h"

namespace brindle::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Long enough for a loaded machine, short of the test's own time limit.
constexpr auto kChildTimeLimit = std::chrono::seconds(20);

const EmulatedHidraw::Identity kBrindle{};
const EmulatedHidraw::Identity kMouse{.vendor = 0x046D, .product = 0xC52B, .name = "Mouse"};

std::string Node(int index) {
  return "/dev/hidraw" + std::to_string(index);
}

// What the finder said, by kind.
struct Said {
  std::vector<std::string> busy;
  std::vector<std::string> details;
};

class BusyDeviceTest : public UmockdevTest {
 protected:
  std::shared_ptr<DeviceConnection> Find(StatusLog& log, const std::string& only_node = "",
                                         const std::string& serial = "") {
    CHidDeviceFinder finder(HidDeviceFinderOptions{
        .only_node = only_node,
        .diagnostics = [this](DiagnosticKind kind, std::string_view text) { Record(kind, text); },
        .serial = serial});
    return finder.Find(kDefaultVendorId, kDefaultProductId, log);
  }

  // Another program's hold on the node: an open and a lock of its own.
  UniqueFd HoldElsewhere(int index) {
    UniqueFd fd(open(testbed().NodeFile(index).c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(fd) << testbed().NodeFile(index);
    EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), 0) << testbed().NodeFile(index);
    return fd;
  }

  // Whether someone holds the node's lock: another program would find it busy.
  bool HeldBySomeone(int index) {
    UniqueFd fd(open(testbed().NodeFile(index).c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_TRUE(fd) << testbed().NodeFile(index);
    return flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  }

  void Record(DiagnosticKind kind, std::string_view text) {
    if (kind == DiagnosticKind::Busy) said_.busy.emplace_back(text);
    if (kind == DiagnosticKind::Detail) said_.details.emplace_back(text);
  }

  Said said_;
};

// Each busy line names its node and says what holds it, in plain words.
void ExpectBusyLinesFor(const std::vector<std::string>& lines,
                        const std::vector<std::string>& nodes) {
  ASSERT_EQ(lines.size(), nodes.size()) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith(nodes[i] + " is in use by another program"));
    EXPECT_THAT(lines[i], HasSubstr("close that one first"));
  }
}

struct BusyCase {
  const char* name;
  std::vector<EmulatedHidraw::Identity> devices;  // /dev/hidraw0, 1, ... in this order
  std::vector<int> held_elsewhere;
  std::string only_node;
  std::string serial;
  int found;                         // the node connected to, or -1
  std::vector<std::string> busy;     // the nodes named busy
  std::vector<std::string> details;  // what else the finder said
  const char* log;
  int found_once_released;  // with the other holders gone (and our connection closed)
};

class BusySearchTest : public BusyDeviceTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(BusySearchTest, PassesNodesHeldElsewhereAndHoldsTheOneItConnects) {
  const BusyCase& c = GetParam();
  std::vector<std::unique_ptr<EmulatedHidraw>> devices;
  for (const auto& identity : c.devices) {
    devices.push_back(std::make_unique<EmulatedHidraw>(identity));
    testbed().Add(static_cast<int>(devices.size()) - 1, *devices.back());
  }
  std::vector<UniqueFd> holders;
  for (const int index : c.held_elsewhere) holders.push_back(HoldElsewhere(index));

  StringLog log;
  auto connection = Find(log, c.only_node, c.serial);
  if (c.found >= 0) {
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->Description(), Node(c.found));
  } else {
    EXPECT_EQ(connection, nullptr);
  }
  ExpectBusyLinesFor(said_.busy, c.busy);
  EXPECT_THAT(said_.details, ElementsAreArray(c.details));
  EXPECT_EQ(log.text(), c.log);

  // Only the node connected to is held by the search; what it merely looked at stays free.
  const std::set<int> held_before(c.held_elsewhere.begin(), c.held_elsewhere.end());
  for (int index = 0; index < static_cast<int>(devices.size()); ++index) {
    if (held_before.count(index) == 0) {
      EXPECT_EQ(HeldBySomeone(index), index == c.found) << Node(index);
    }
  }
  if (connection) {
    connection->Close();
    EXPECT_FALSE(HeldBySomeone(c.found)) << "closing lets go of " << Node(c.found);
  }

  holders.clear();
  said_ = {};
  StringLog again;
  connection = Find(again, c.only_node, c.serial);
  ASSERT_NE(connection, nullptr) << again.text();
  EXPECT_EQ(connection->Description(), Node(c.found_once_released));
  EXPECT_THAT(said_.busy, IsEmpty());
  connection->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Holders, BusySearchTest,
    ::testing::Values(
        BusyCase{"OnlyMatchHeld",
                 {kBrindle},
                 {0},
                 "",
                 "",
                 -1,
                 {"/dev/hidraw0"},
                 {},
                 "Enum device over\r\n",
                 0},
        // The user gets a device all the same: nothing to close, so nothing but a detail.
        BusyCase{"SearchGoesOnToTheNextMatch",
                 {kBrindle, kBrindle},
                 {0},
                 "",
                 "",
                 1,
                 {},
                 {"passed over /dev/hidraw0: in use by another program"},
                 "",
                 0},
        BusyCase{"EveryMatchHeld",
                 {kBrindle, kBrindle},
                 {0, 1},
                 "",
                 "",
                 -1,
                 {"/dev/hidraw0", "/dev/hidraw1"},
                 {},
                 "Enum device over\r\n",
                 0},
        // Another device's lock is none of our business.
        BusyCase{"OtherDeviceHeld", {kMouse, kBrindle}, {0}, "", "", 1, {}, {}, "", 1},
        // Busy, not "is 7A3E:5C21": the IDs are right, the device is taken.
        BusyCase{"NamedNodeHeld",
                 {kBrindle, kBrindle},
                 {1},
                 "/dev/hidraw1",
                 "",
                 -1,
                 {"/dev/hidraw1"},
                 {},
                 "Enum device over\r\n",
                 1},
        BusyCase{"NamedNodeFreeBesideAHeldOne",
                 {kBrindle, kBrindle},
                 {0},
                 "/dev/hidraw1",
                 "",
                 1,
                 {},
                 {},
                 "",
                 1},
        BusyCase{"DeviceWithTheSerialHeld",
                 {EmulatedHidraw::Identity{.uniq = "A-001"}, kBrindle},
                 {0},
                 "",
                 "A-001",
                 -1,
                 {"/dev/hidraw0"},
                 {},
                 "Enum device over\r\n",
                 0}),
    [](const auto& row) { return std::string(row.param.name); });

// How a front end lets go of its connection.
struct LetGoCase {
  const char* name;
  void (*let_go)(std::shared_ptr<DeviceConnection>& connection);
};

class HeldConnectionTest : public BusyDeviceTest,
                           public ::testing::WithParamInterface<LetGoCase> {};

TEST_P(HeldConnectionTest, SecondFinderSeesTheNodeBusyUntilTheFirstLetsGo) {
  EmulatedHidraw device(kBrindle);
  testbed().Add(0, device);
  StringLog first_log;
  auto first = Find(first_log);
  ASSERT_NE(first, nullptr) << first_log.text();

  StringLog second_log;
  EXPECT_EQ(Find(second_log), nullptr);
  ExpectBusyLinesFor(said_.busy, {"/dev/hidraw0"});
  EXPECT_EQ(second_log.text(), "Enum device over\r\n");

  GetParam().let_go(first);
  said_ = {};
  auto second = Find(second_log);
  ASSERT_NE(second, nullptr);
  EXPECT_THAT(said_.busy, IsEmpty());
  second->Close();
  if (first) first->Close();
}

INSTANTIATE_TEST_SUITE_P(LetGo, HeldConnectionTest,
                         ::testing::Values(LetGoCase{"Close",
                                                     [](auto& connection) { connection->Close(); }},
                                           LetGoCase{"LastReferenceDropped",
                                                     [](auto& connection) { connection.reset(); }}),
                         [](const auto& row) { return std::string(row.param.name); });

// A program run as a child under this test bed (it inherits the environment), both its
// outputs read through one pipe; always reaped, killed when it overstays its time.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) : args_(std::move(args)) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0) return;
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(input[0]);
      close(input[1]);
      return;
    }
    std::vector<char*> argv;
    for (auto& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    input_.reset(input[1]);
    output_.reset(output[0]);
  }
  ~ChildProcess() { Finish(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads its output until `marker` has come (true), the output ends or the time is up.
  bool ReadUntil(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeLimit;
    while (output_text_.find(marker) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Ends its input, reads the rest of its output and reaps it: its exit code, or -1 when it
  // died of a signal or had to be killed.
  int Finish() {
    if (pid_ <= 0) return exit_code_;
    input_.reset();
    const auto deadline = std::chrono::steady_clock::now() + kChildTimeLimit;
    while (ReadSome(deadline)) {
    }
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool overstayed = reaped == 0;
    if (overstayed) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    exit_code_ = !overstayed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

  const std::string& output() const { return output_text_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (!output_) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{.fd = output_.get(), .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(output_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      output_.reset();
      return false;
    }
    output_text_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::vector<std::string> args_;
  pid_t pid_ = -1;
  UniqueFd input_;
  UniqueFd output_;
  std::string output_text_;
  int exit_code_ = -1;
};

using TwoProcessesTest = BusyDeviceTest;

TEST_F(TwoProcessesTest, NodeHeldByAnotherProcessIsBusyUntilItLetsGo) {
  EmulatedHidraw device(kBrindle);
  testbed().Add(0, device);
  {
    ChildProcess holder({BRINDLEIAP_HIDRAW_HOLDER, "/dev/hidraw0"});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.ReadUntil("\n")) << holder.output();
    ASSERT_EQ(holder.output(), "held\n");

    StringLog log;
    EXPECT_EQ(Find(log, "/dev/hidraw0"), nullptr);
    ExpectBusyLinesFor(said_.busy, {"/dev/hidraw0"});
    EXPECT_EQ(log.text(), "Enum device over\r\n");
    EXPECT_EQ(holder.Finish(), 0) << holder.output();
  }
  said_ = {};
  StringLog log;
  auto connection = Find(log, "/dev/hidraw0");
  ASSERT_NE(connection, nullptr) << log.text();
  EXPECT_THAT(said_.busy, IsEmpty());
  connection->Close();
}

// The command line as a second front end: it tells the user, on standard error, and gives
// up as when no device is there; once the holder lets go, it downloads.
TEST_F(TwoProcessesTest, CommandLineNamesTheBusyNodeAndDownloadsOnceFree) {
  EmulatedHidraw device(kBrindle);
  device.SetModel(Scenario{});
  testbed().Add(0, device);
  const struct ImageFile {
    std::filesystem::path path =
        std::filesystem::path(::testing::TempDir()) / ("busy-image-" + std::to_string(getpid()));
    ~ImageFile() { std::filesystem::remove(path); }
  } image;
  {
    std::ofstream file(image.path, std::ios::binary);
    for (std::size_t i = 0; i < 2 * kBlockDataSize + 17; ++i) file.put(static_cast<char>(i * 7));
  }
  const std::vector<std::string> download = {BRINDLEIAP_CLI, "download", "--device", "/dev/hidraw0",
                                             image.path.string()};

  StringLog log;
  auto connection = Find(log);
  ASSERT_NE(connection, nullptr) << log.text();
  {
    ChildProcess cli(download);
    ASSERT_TRUE(cli.started());
    EXPECT_EQ(cli.Finish(), cli::kExitDeviceNotFound) << cli.output();
    EXPECT_THAT(cli.output(), HasSubstr("brindleiap-cli: /dev/hidraw0 is in use by another "
                                        "program"));
    // Said once, and not taken back by a claim that no such device is there.
    const std::string output = cli.output();
    const auto first = output.find("in use by another program");
    EXPECT_EQ(output.find("in use by another program", first + 1), std::string::npos) << output;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("no device with VID:PID"))) << output;
    EXPECT_THAT(output, ::testing::Not(HasSubstr("Device not found"))) << output;
  }
  EXPECT_THAT(device.output_reports(), IsEmpty()) << "the busy node was written to";

  connection->Close();
  {
    ChildProcess cli(download);
    ASSERT_TRUE(cli.started());
    EXPECT_EQ(cli.Finish(), cli::kExitPass) << cli.output();
    EXPECT_THAT(cli.output(), ::testing::Not(HasSubstr("in use by another program")));
  }
  EXPECT_TRUE(device.completed());
}

}  // namespace
}  // namespace brindle::testing
