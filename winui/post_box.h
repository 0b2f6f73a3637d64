// Calls that other threads hand to the dialog's thread. A post never waits for the dialog;
// once the dialog has closed the box, posts are dropped, so a worker outliving the window
// never reaches it.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace winui {

class PostBox {
 public:
  // `message` tells `window` that calls wait; its handler runs RunPending(). Posts made
  // before are kept and told then.
  void Attach(HWND window, UINT message);

  void Post(std::function<void()> call);  // any thread
  void RunPending();                      // the dialog's thread
  void Close();                           // the dialog's thread; drops what waits

 private:
  HWND window_ = nullptr;
  UINT message_ = 0;
  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
  bool signalled_ = false;
  bool closed_ = false;
};

}  // namespace winui
