// The "Time Cost:" field: how long the current download has been running.
#pragma once

#include <QObject>
#include <QString>
#include <QTime>
#include <QTimer>
#include <functional>

#include "engine/elapsed_count.h"

class ElapsedClock : public QObject {
  Q_OBJECT

 public:
  using TimeSource = std::function<QTime()>;

  explicit ElapsedClock(TimeSource now = DefaultTimeSource(), QObject* parent = nullptr);

  static TimeSource DefaultTimeSource();

  // Zeroes the count, remembers now and starts the 1000 ms timer.
  void Start();
  void Stop();
  bool running() const { return timer_.isActive(); }

  // One timer tick; public so that tests can drive the clock without waiting.
  void Tick();

  QString Text() const;
  int hours() const { return count_.hours(); }
  int minutes() const { return count_.minutes(); }
  int seconds() const { return count_.seconds(); }

 signals:
  void TextChanged(const QString& text);

 private:
  TimeSource now_;
  QTimer timer_;
  brindle::ElapsedCount count_;
};
