// Stop requests from the Windows console, sent to a child process as a console sends them.
#include "platform/win32/console_events.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/stop_signals.h"

namespace brindle::platform {
namespace {

constexpr wchar_t kChildVariable[] = L"BRINDLEIAP_CONSOLE_EVENT_CHILD";
constexpr UINT kNoRequest = 99;

// The child: watches for stop requests, sets `ready` (an event its parent handed down), and
// exits with the number of the first request it is handed; kNoRequest when none comes.
[[noreturn]] void RunChild(HANDLE ready) {
  // A new process group starts with Ctrl+C ignored.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SignalWatcher watcher([](int signal_number) { ExitProcess(static_cast<UINT>(signal_number)); });
  SetEvent(ready);
  Sleep(20'000);
  ExitProcess(kNoRequest);
}

// Before the tests run: a child started by the tests below never reaches them.
[[maybe_unused]] const bool kIsChild = [] {
  wchar_t value[32] = {};
  if (GetEnvironmentVariableW(kChildVariable, value, 32) != 0) {
    RunChild(
        reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::wcstoll(value, nullptr, 10))));
  }
  return false;
}();

// The parent takes Ctrl+C for itself while a Ctrl+C goes to every process on the console.
BOOL WINAPI KeepRunning(DWORD event) {
  return event == CTRL_C_EVENT ? TRUE : FALSE;
}

class Child {
 public:
  // This program again, as the child, with `flags` (a process group of its own). Waits until
  // it is ready.
  explicit Child(DWORD flags) {
    SECURITY_ATTRIBUTES inherit{
        .nLength = sizeof inherit, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
    ready_ = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    const std::wstring handle = std::to_wstring(reinterpret_cast<std::intptr_t>(ready_));
    SetEnvironmentVariableW(kChildVariable, handle.c_str());
    started_ = CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                              &startup, &process_) != 0;
    SetEnvironmentVariableW(kChildVariable, nullptr);
  }
  ~Child() {
    if (started_) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.hProcess, 1);
      }
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
    CloseHandle(ready_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Ready() const { return started_ && WaitForSingleObject(ready_, 15'000) == WAIT_OBJECT_0; }
  DWORD id() const { return process_.dwProcessId; }
  // Its exit code; nothing when it is still running after 10 s.
  std::optional<DWORD> ExitCode() const {
    if (WaitForSingleObject(process_.hProcess, 10'000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  HANDLE ready_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool started_ = false;
};

// A program run by a script or a service may have no console: events need one.
void NeedConsole() {
  if (GetConsoleWindow() == nullptr) AllocConsole();
}

TEST(ConsoleEvents, CtrlBreakToTheChildsProcessGroupIsSigterm) {
  NeedConsole();
  Child child(CREATE_NEW_PROCESS_GROUP);
  ASSERT_TRUE(child.Ready());
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.id())) {
    GTEST_SKIP() << "this console sends no events (Wine without a console window): error "
                 << GetLastError() << "; the handler is asked directly below";
  }
  const auto code = child.ExitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 15U);
  EXPECT_EQ(ExitCodeOfSignal(static_cast<int>(*code)), 143);
}

// Windows sends Ctrl+C to no process group but the whole console's, this program included.
TEST(ConsoleEvents, CtrlCIsSigint) {
  NeedConsole();
  SetConsoleCtrlHandler(KeepRunning, TRUE);
  Child child(0);
  ASSERT_TRUE(child.Ready());
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    GTEST_SKIP() << "this console sends no events (Wine without a console window): error "
                 << GetLastError() << "; the handler is asked directly below";
  }
  const auto code = child.ExitCode();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 2U);
  EXPECT_EQ(ExitCodeOfSignal(static_cast<int>(*code)), 130);
}

// The handler as the system calls it, on a thread of its own for each event.
class ConsoleHandler : public ::testing::Test {
 protected:
  // Delivers `event` as the system would, and answers what the watcher was handed.
  int Delivered(DWORD event) {
    BOOL handled = FALSE;
    std::thread([&] { handled = win32::OnConsoleEvent(event); }).join();
    EXPECT_TRUE(handled);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !received_.empty(); });
    if (received_.empty()) return 0;
    const int signal_number = received_.front();
    received_.erase(received_.begin());
    return signal_number;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> received_;
  SignalWatcher watcher_{[this](int signal_number) {
    {
      std::lock_guard lock(mutex_);
      received_.push_back(signal_number);
    }
    changed_.notify_one();
  }};
};

TEST_F(ConsoleHandler, CtrlCIsSigintAndCtrlBreakSigterm) {
  EXPECT_EQ(Delivered(CTRL_C_EVENT), 2);
  EXPECT_EQ(Delivered(CTRL_BREAK_EVENT), 15);
  EXPECT_EQ(Delivered(CTRL_C_EVENT), 2);
}

TEST_F(ConsoleHandler, LeavesOtherEventsToTheNextHandler) {
  EXPECT_FALSE(win32::OnConsoleEvent(0xFFFF));
}

// A console closing, a logoff and a shutdown leave no time for stages: exit 129, at once.
TEST(ConsoleEvents, EndOfTheSessionStopsAtOnceAsAHangUp) {
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    const int signal_number = win32::SignalOfConsoleEvent(event);
    EXPECT_TRUE(StopsAtOnce(signal_number)) << event;
    EXPECT_EQ(ExitCodeOfSignal(signal_number), 129) << event;
  }
  EXPECT_FALSE(StopsAtOnce(win32::SignalOfConsoleEvent(CTRL_C_EVENT)));
  EXPECT_FALSE(StopsAtOnce(win32::SignalOfConsoleEvent(CTRL_BREAK_EVENT)));
}

TEST(ConsoleEvents, WithoutAWatcherTheNextHandlerDecides) {
  EXPECT_FALSE(win32::OnConsoleEvent(CTRL_C_EVENT));
}

}  // namespace
}  // namespace brindle::platform
