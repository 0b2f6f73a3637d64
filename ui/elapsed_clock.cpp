#include "ui/elapsed_clock.h"

#include <utility>

namespace {
constexpr int kTickMilliseconds = 1000;
}

ElapsedClock::ElapsedClock(TimeSource now, QObject* parent)
    : QObject(parent), now_(std::move(now)) {
  timer_.setInterval(kTickMilliseconds);
  connect(&timer_, &QTimer::timeout, this, &ElapsedClock::Tick);
}

ElapsedClock::TimeSource ElapsedClock::DefaultTimeSource() {
  return [] { return QTime::currentTime(); };
}

void ElapsedClock::Start() {
  seconds_ = minutes_ = hours_ = 0;
  emit TextChanged(Text());
  last_tick_ = now_();
  timer_.start();
}

void ElapsedClock::Stop() {
  timer_.stop();
}

// Counts by the wall clock's seconds field rather than by ticks, so a late timer catches up;
// a gap of a minute or more is only seen modulo 60.
void ElapsedClock::Tick() {
  const QTime now = now_();
  int delta = now.second() - last_tick_.second();
  if (now.second() < last_tick_.second()) delta += 60;
  last_tick_ = now;

  seconds_ += delta;
  if (seconds_ >= 60) {
    seconds_ -= 60;
    minutes_ += 1;
    if (minutes_ >= 60) {
      minutes_ -= 60;
      hours_ += 1;
    }
  }
  emit TextChanged(Text());
}

QString ElapsedClock::Text() const {
  return QString::asprintf("%02d:%02d:%02d", hours_, minutes_, seconds_);
}
