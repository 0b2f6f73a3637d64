/*
 * Queues calls from any thread and runs them in posting order in RunPending. The mutex guards the
 * queue and both flags, and a failed message post leaves signalled_ false, so the next post tries
 * again.
 */
#include "winui/post_box.h"

#include <utility>

namespace winui {

void PostBox::Attach(HWND window, UINT message) {
  std::lock_guard lock(mutex_);
  window_ = window;
  message_ = message;
  if (!calls_.empty()) signalled_ = PostMessageW(window_, message_, 0, 0) != FALSE;
}

void PostBox::Post(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  calls_.push_back(std::move(call));
  // One message stands for every call queued until the dialog takes them.
  if (!signalled_ && window_ != nullptr)
    signalled_ = PostMessageW(window_, message_, 0, 0) != FALSE;
}

void PostBox::RunPending() {
  for (;;) {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex_);
      signalled_ = false;
      if (calls_.empty() || closed_) return;
      calls.swap(calls_);
    }
    // Run without the lock, so a call may itself post without deadlocking.
    for (auto& call : calls) call();
  }
}

void PostBox::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  calls_.clear();
}

}  // namespace winui
