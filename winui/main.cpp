// brindleiap.exe: the operator window on Windows.
//   brindleiap                        the device is searched among the machine's HID devices
//   brindleiap --simulate[=SCENARIO]  a virtual device in the process answers instead
// Hidden, for tests: --report=FILE writes the controls' texts and states, the focus and the
// device notifications seen to FILE at set-up, after each button, Tab, download, device
// notification and removal, and when the window ends; --setup-dir=DIR keeps setup.dat there.
// winsock2.h must come before windows.h.
#include <winsock2.h>
// clang-format off
#include <windows.h>
// clang-format on
#include <commctrl.h>
#include <shellapi.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/brindleiap_version.h"
#include "platform/win32/text_conversion.h"
#include "service/device_choice.h"
#include "service/window_history.h"
#include "winui/main_dialog.h"
#include "winui/resource.h"
#include "winui/setup_memory.h"

namespace {

using brindle::platform::win32::Utf8;
using brindle::platform::win32::Wide;

struct Options {
  std::optional<std::string> simulate;
  std::filesystem::path report_file;
  std::filesystem::path setup_directory;
};

constexpr std::wstring_view kUsage =
    L"usage: brindleiap [--simulate[=SCENARIO]]\n\n"
    L"--simulate uses the built-in virtual device instead of the machine's HID devices; "
    L"SCENARIO picks its faults, as brindleiap-cli's --simulate does.";

std::optional<std::wstring_view> ValueOf(std::wstring_view argument, std::wstring_view name) {
  if (!argument.starts_with(name)) return std::nullopt;
  argument.remove_prefix(name.size());
  if (argument.empty()) return argument;
  if (argument.front() != L'=') return std::nullopt;
  return argument.substr(1);
}

std::optional<Options> ParseOptions() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return Options{};
  Options options;
  bool valid = true;
  for (int i = 1; i < count && valid; ++i) {
    const std::wstring_view argument = arguments[i];
    if (auto value = ValueOf(argument, L"--simulate")) {
      options.simulate = Utf8(*value);
    } else if (auto report = ValueOf(argument, L"--report"); report && !report->empty()) {
      options.report_file = std::filesystem::path(std::wstring(*report));
    } else if (auto folder = ValueOf(argument, L"--setup-dir"); folder && !folder->empty()) {
      options.setup_directory = std::filesystem::path(std::wstring(*folder));
    } else {
      valid = false;
    }
  }
  LocalFree(arguments);
  if (!valid) return std::nullopt;
  return options;
}

std::wstring ProgramName() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).filename().wstring();
}

// The socket layer is asked for at start as it always was; a system without it cannot run
// the tool's other parts either. Version 1.1 exactly, or it counts as failed.
bool SocketsReady() {
  WSADATA data{};
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  if (data.wVersion == MAKEWORD(1, 1)) return true;
  WSACleanup();
  return false;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE /*previous*/, PWSTR /*command_line*/,
                    int /*show*/) {
  const std::optional<Options> options = ParseOptions();
  if (!options) {
    MessageBoxW(nullptr, kUsage.data(), ProgramName().c_str(), MB_OK | MB_ICONINFORMATION);
    return 2;
  }
  if (!SocketsReady()) {
    wchar_t text[128] = {};
    LoadStringW(instance, IDS_INIT_FAILED, text, static_cast<int>(std::size(text)));
    MessageBoxW(nullptr, text, ProgramName().c_str(), MB_OK | MB_ICONEXCLAMATION);
    return 1;
  }
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  // Device notices reach the Status pane once the window stands; until then, the debugger.
  winui::CBrindleIAPDlg* window = nullptr;
  std::string error;
  auto finder = brindle::service::MakeWindowFinder(
      options->simulate,
      [&window](brindle::DiagnosticKind kind, std::string_view text) {
        OutputDebugStringW((Wide(text) + L"\n").c_str());
        if (kind != brindle::DiagnosticKind::Detail && window != nullptr)
          window->Notice(std::string(text) + "\r\n");
      },
      &error);
  if (!finder) {
    MessageBoxW(nullptr, Wide(error).c_str(), ProgramName().c_str(), MB_OK | MB_ICONERROR);
    WSACleanup();
    return 2;
  }

  winui::DialogOptions dialog_options;
  dialog_options.history =
      brindle::service::WindowHistory::ForWindow(options->simulate.has_value());
  dialog_options.report_file = options->report_file;
  dialog_options.setup_directory =
      options->setup_directory.empty()
          ? winui::SetupMemory::ChooseDirectory(winui::SetupMemory::ProgramFolder())
          : options->setup_directory;
  {
    winui::CBrindleIAPDlg dialog(*finder, std::move(dialog_options));
    window = &dialog;
    dialog.DoModal(instance);
    window = nullptr;
  }
  WSACleanup();
  return 0;
}
