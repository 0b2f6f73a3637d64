// Hands work from other threads to the window's thread, asynchronously or as a synchronous
// call. The queue outlives the window: once the window closes it, posting does nothing and
// a waiting caller is let go, so a worker never runs window code after the window is gone.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class GuiCallQueue;

// Lives on the window's thread and runs what was queued there.
class GuiCallReceiver : public QObject {
  Q_OBJECT

 public:
  explicit GuiCallReceiver(QObject* parent) : QObject(parent) {}
  void set_queue(GuiCallQueue* queue) { queue_ = queue; }

  Q_INVOKABLE void RunPending();

 private:
  GuiCallQueue* queue_ = nullptr;
};

class GuiCallQueue {
 public:
  // `receiver` must live on the window's thread until Close().
  explicit GuiCallQueue(GuiCallReceiver* receiver);

  // Runs `task` on the window's thread later; dropped when the queue is closed.
  void Post(std::function<void()> task);

  // Runs `task` on the window's thread and waits for it. Returns false without running it
  // when the queue is (or gets) closed. Never call from the window's thread.
  bool Call(std::function<void()> task);

  // Window's thread only.
  void RunPending();
  void Close();

 private:
  struct Item {
    std::function<void()> task;
    bool* done = nullptr;  // set for a synchronous call; its caller waits until it is true
  };

  void PushLocked(Item item);  // with mutex_ held and the queue open

  std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<Item> items_;
  GuiCallReceiver* receiver_;
  bool open_ = true;
  bool scheduled_ = false;
};
