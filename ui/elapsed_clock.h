// The "Time Cost:" field: how long the current download has been running.
#pragma once

#include <QObject>
#include <QString>
#include <QTime>
#include <QTimer>
#include <functional>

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
  int hours() const { return hours_; }
  int minutes() const { return minutes_; }
  int seconds() const { return seconds_; }

 signals:
  void TextChanged(const QString& text);

 private:
  TimeSource now_;
  QTimer timer_;
  QTime last_tick_;
  int seconds_ = 0;
  int minutes_ = 0;
  int hours_ = 0;
};
