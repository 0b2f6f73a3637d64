// brindleiap-cli.exe stopped as a Windows operator stops it, in a child process: Ctrl+C to the
// console's processes, Ctrl+Break to the program's own process group. The job ends, its record
// is written, and the exit code tells the stop as a shell tells a signal.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"

namespace brindle {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path kCli = BRINDLEIAP_CLI;
const std::filesystem::path kImage = std::filesystem::path(BRINDLEIAP_SAMPLES) / "firmware.bin";

// The parent takes Ctrl+C for itself while a Ctrl+C goes to every process on the console.
BOOL WINAPI KeepRunning(DWORD event) {
  return event == CTRL_C_EVENT ? TRUE : FALSE;
}

// A program run by a script or a service may have no console: events need one.
void NeedConsole() {
  if (GetConsoleWindow() == nullptr) AllocConsole();
}

// The command line as a child process, standard output and error into files of the test's own.
class CliChild {
 public:
  CliChild(const std::vector<std::wstring>& args, const std::filesystem::path& out,
           const std::filesystem::path& err, DWORD flags) {
    SECURITY_ATTRIBUTES inherit{
        .nLength = sizeof inherit, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    out_ = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    err_ = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out_;
    startup.hStdError = err_;
    std::wstring command = L"\"" + kCli.wstring() + L"\"";
    for (const auto& arg : args) command += L" \"" + arg + L"\"";
    started_ = CreateProcessW(kCli.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr,
                              nullptr, &startup, &process_) != 0;
  }
  ~CliChild() {
    if (started_) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.hProcess, 1);
        WaitForSingleObject(process_.hProcess, 5'000);
      }
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    CloseHandle(out_);
    CloseHandle(err_);
  }
  CliChild(const CliChild&) = delete;
  CliChild& operator=(const CliChild&) = delete;

  bool started() const { return started_; }
  DWORD id() const { return process_.dwProcessId; }
  // Its exit code; nothing when it is still running after 20 s.
  std::optional<DWORD> ExitCode() const {
    if (WaitForSingleObject(process_.hProcess, 20'000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  HANDLE out_ = INVALID_HANDLE_VALUE;
  HANDLE err_ = INVALID_HANDLE_VALUE;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

class WindowsStops : public ::testing::Test {
 protected:
  std::string Read(const char* name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<CliChild> Start(const std::vector<std::wstring>& args, DWORD flags = 0) const {
    return std::make_unique<CliChild>(args, dir_ / "out", dir_ / "err", flags);
  }

  // A download of some 400 ms through the slow virtual device, into the log.
  std::unique_ptr<CliChild> StartDownload(DWORD flags) const {
    const auto image = dir_ / "big.bin";
    {
      std::ofstream out(image, std::ios::binary);
      for (int i = 0; i < 96 * 1024; ++i) out.put(static_cast<char>(i * 7 + 3));
    }
    return Start({L"download", L"--simulate=latency=2", L"--log", log_.wstring(), image.wstring()},
                 flags);
  }

  // Waits until the download is under way.
  bool Transferring() const {
    for (int i = 0; i < 1000; ++i) {
      if (Read("out").find("Start Runtime Transferring") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The results of the log's records, in order.
  std::vector<std::string> Results() const {
    std::vector<std::string> results;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      const json record = json::parse(line, nullptr, false);
      results.push_back(record.is_object() ? record.value("result", "?") : "not JSON: " + line);
    }
    return results;
  }

  ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
  const std::filesystem::path log_ = dir_ / "line.log";
};

// The child process itself, with its log and its exit code, before any stop is sent to it.
TEST_F(WindowsStops, UnstoppedDownloadPassesAndLogs) {
  const auto child =
      Start({L"download", L"--simulate", L"--log", log_.wstring(), kImage.wstring()});
  ASSERT_TRUE(child->started()) << GetLastError();
  EXPECT_EQ(child->ExitCode(), 0U) << Read("err");
  EXPECT_EQ(Results(), std::vector<std::string>{"pass"});
}

struct StopCase {
  std::string name;
  DWORD event;
  DWORD flags;  // how the child is started
  DWORD exit_code;
};

class WindowsStopEvents : public WindowsStops, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WindowsStopEvents, StopTheDownloadAndWriteItsRecord) {
  const auto& c = GetParam();
  NeedConsole();
  SetConsoleCtrlHandler(KeepRunning, TRUE);
  const auto child = StartDownload(c.flags);
  ASSERT_TRUE(child->started()) << GetLastError();
  ASSERT_TRUE(Transferring()) << Read("err");
  // Windows sends Ctrl+C to the whole console (group 0), Ctrl+Break to one process group.
  const DWORD group = c.event == CTRL_C_EVENT ? 0 : child->id();
  if (!GenerateConsoleCtrlEvent(c.event, group)) {
    // Wine sends no console event without a console, and Ctrl+Break to no single group.
    GTEST_SKIP() << "this console does not send the event (Wine: error 12 without a console, 6 "
                    "for Ctrl+Break to one process group): error "
                 << GetLastError();
  }
  EXPECT_EQ(child->ExitCode(), c.exit_code) << Read("err");
  EXPECT_EQ(Results(), std::vector<std::string>{"stopped"});
}

INSTANTIATE_TEST_SUITE_P(
    Console, WindowsStopEvents,
    ::testing::Values(StopCase{"CtrlCToTheConsoleIsSigint", CTRL_C_EVENT, 0, 130},
                      StopCase{"CtrlBreakToItsGroupIsSigterm", CTRL_BREAK_EVENT,
                               CREATE_NEW_PROCESS_GROUP, 143}),
    testing::ParamName{});

}  // namespace
}  // namespace brindle
