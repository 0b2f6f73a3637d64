#include "ui/gui_call_queue.h"

#include <QMetaObject>

void GuiCallReceiver::RunPending() {
  if (queue_ != nullptr) queue_->RunPending();
}

GuiCallQueue::GuiCallQueue(GuiCallReceiver* receiver) : receiver_(receiver) {
  receiver_->set_queue(this);
}

bool GuiCallQueue::Call(std::function<void()> task) {
  bool done = false;
  std::unique_lock lock(mutex_);
  if (!open_) return false;
  PushLocked({std::move(task), &done});
  finished_.wait(lock, [&] { return done || !open_; });
  return done;
}

void GuiCallQueue::Post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (open_) PushLocked({std::move(task), nullptr});
}

void GuiCallQueue::PushLocked(Item item) {
  items_.push_back(std::move(item));
  // One wake-up per batch; the receiver is alive while the queue is open.
  if (!scheduled_) {
    scheduled_ = true;
    QMetaObject::invokeMethod(receiver_, "RunPending", Qt::QueuedConnection);
  }
}

void GuiCallQueue::RunPending() {
  std::unique_lock lock(mutex_);
  scheduled_ = false;
  while (open_ && !items_.empty()) {
    Item item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    item.task();
    lock.lock();
    // A caller only leaves once its flag is set or the queue is closed, so while the queue is
    // open its flag is still there to set.
    if (item.done != nullptr && open_) {
      *item.done = true;
      finished_.notify_all();
    }
  }
}

void GuiCallQueue::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  items_.clear();
  receiver_->set_queue(nullptr);
  finished_.notify_all();
}
