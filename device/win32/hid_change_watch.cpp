/*
 * Runs one background thread that reports HID interface arrivals and removals through a single
 * callback. The thread first tries a message-only window registered for device notifications, and
 * if any step of that fails it compares full listings a second apart instead. Both routes end in
 * the same notify step, which drops events once a stop has been asked for. The mutex guards the
 * start and stop flags and the window handle, and a condition variable wakes the constructor and
 * the polling wait.
 */
#include "device/win32/hid_change_watch.h"

// The HID headers need the types of <windows.h> first, and C linkage.
// clang-format off
#include <dbt.h>
extern "C" {
#include <hidsdi.h>
}
// clang-format on

#include <chrono>

namespace brindle {

namespace {

constexpr wchar_t kWindowClass[] = L"BrindleIAP device watch";
constexpr UINT kStopMessage = WM_APP + 1;

std::set<std::string> PresentPaths() {
  HidListError error = HidListError::None;
  std::set<std::string> paths;
  for (const auto& entry : ListHidInterfaces(&error)) paths.insert(FoldedPath(entry.path));
  return paths;
}

}  // namespace

HidChangeWatch::HidChangeWatch(std::function<void(const std::string&, bool)> on_change)
    : on_change_(std::move(on_change)) {
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(mutex_);
  // Waiting for started_ means the note and the registration result are settled before any caller
  // reads them, which is why the getters need no lock.
  wake_.wait(lock, [this] { return started_; });
}

HidChangeWatch::~HidChangeWatch() {
  Stop();
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void HidChangeWatch::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Only the thread that created a window may destroy it, so the watch thread is asked by
    // message; in polling mode there is no window and the notify below ends the wait.
    if (window_ != nullptr) PostMessageW(window_, kStopMessage, 0, 0);
  }
  wake_.notify_all();
  // A thread cannot join itself, so a call from the handler returns here and the loop ends after
  // the handler does.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void HidChangeWatch::Run() {
  const bool registered = Register();
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  wake_.notify_all();
  if (!registered) {
    Poll();
    return;
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == window_ && message.message == kStopMessage) break;
    DispatchMessageW(&message);
  }
  UnregisterDeviceNotification(registration_);
  // Held while the window goes, so that Stop() cannot post to a handle already destroyed.
  std::lock_guard lock(mutex_);
  DestroyWindow(window_);
  window_ = nullptr;
}

bool HidChangeWatch::Register() {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  // Every watch of the process shares the class.
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    note_ = "RegisterClassEx failed (" + WindowsErrorText(GetLastError()) +
            "); re-enumerating once a second";
    return false;
  }
  HWND window =
      CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
  if (window == nullptr) {
    note_ = "CreateWindowEx failed (" + WindowsErrorText(GetLastError()) +
            "); re-enumerating once a second";
    return false;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  HidD_GetHidGuid(&filter.dbcc_classguid);
  // A message-only window gets no broadcasts, so events arrive only through this registration.
  registration_ = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  if (registration_ == nullptr) {
    note_ = "RegisterDeviceNotification failed (" + WindowsErrorText(GetLastError()) +
            "); re-enumerating once a second";
    DestroyWindow(window);
    return false;
  }
  std::lock_guard lock(mutex_);
  window_ = window;
  notified_ = true;
  note_ = "Windows device notifications";
  // A Stop() before the window was known could not post to it.
  if (stopping_) PostMessageW(window_, kStopMessage, 0, 0);
  return true;
}

LRESULT CALLBACK HidChangeWatch::WindowProc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
  if (message == WM_DEVICECHANGE &&
      (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE) && lparam != 0) {
    // Win32 hands the broadcast and the window's watch over as integers.
    const auto* header =
        reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);  // NOLINT(performance-no-int-to-ptr)
    auto* watch = reinterpret_cast<HidChangeWatch*>(         // NOLINT(performance-no-int-to-ptr)
        GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages sent while the window is being created find no watch stored yet.
    if (watch != nullptr && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      const auto* interface_header =
          reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
      watch->Notify(FoldedPath(Utf8Of(interface_header->dbcc_name)), wparam == DBT_DEVICEARRIVAL);
    }
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void HidChangeWatch::Poll() {
  std::set<std::string> before = PresentPaths();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Stop() cuts the second short; a plain timeout returns false and goes on to the next
      // listing.
      if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
    }
    std::set<std::string> now = PresentPaths();
    // With {A, B} before and {B, C} now, A is reported gone, then C arrived. A device that leaves
    // and returns between two listings goes unreported.
    for (const auto& path : before) {
      if (!now.contains(path)) Notify(path, false);
    }
    for (const auto& path : now) {
      if (!before.contains(path)) Notify(path, true);
    }
    before = std::move(now);
  }
}

void HidChangeWatch::Notify(const std::string& path, bool arrived) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  // Called without the mutex, since the handler may call Stop(), which takes it.
  on_change_(path, arrived);
}

}  // namespace brindle
