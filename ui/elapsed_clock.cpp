/*
 * Samples a time source once a second and feeds it to the count, emitting the new text after each
 * change.
 */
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
  count_.Start(now_().second());
  // Emitted at once so that the restarted count shows without waiting a second for the first tick.
  emit TextChanged(Text());
  timer_.start();
}

void ElapsedClock::Stop() {
  // Only the timer stops; the count stays, so Text() still gives the final time.
  timer_.stop();
}

void ElapsedClock::Tick() {
  count_.Tick(now_().second());
  emit TextChanged(Text());
}

QString ElapsedClock::Text() const {
  return QString::fromStdString(count_.Text());
}
