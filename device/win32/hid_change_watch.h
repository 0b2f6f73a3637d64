// Hears HID interfaces arrive and go: device notifications on a message-only window of its own
// thread, or, where the system will not register them (Wine without a display), a listing once
// a second.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "device/win32/hid_system.h"

namespace brindle {

class HidChangeWatch {
 public:
  // `on_change` gets an interface's path (FoldedPath) and whether it arrived or went, on the
  // watch thread. Watching has begun when the constructor returns.
  explicit HidChangeWatch(std::function<void(const std::string& path, bool arrived)> on_change);
  ~HidChangeWatch();
  HidChangeWatch(const HidChangeWatch&) = delete;
  HidChangeWatch& operator=(const HidChangeWatch&) = delete;

  // Ends the watch; once it returns no handler runs. From inside the handler it only asks the
  // thread to end after it.
  void Stop();

  // Whether the system's notifications are heard; otherwise the watch lists once a second.
  bool notified() const { return notified_; }
  // "Windows device notifications", or why the watch lists on a timer.
  const std::string& note() const { return note_; }

 private:
  void Run();
  bool Register();  // on the watch thread: the window and its registration
  void Poll();
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void Notify(const std::string& path, bool arrived);

  std::function<void(const std::string&, bool)> on_change_;
  bool notified_ = false;
  std::string note_;
  HWND window_ = nullptr;
  void* registration_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace brindle
