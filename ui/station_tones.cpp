/*
 * Ring only sets a flag under the mutex and wakes the worker, which swaps the flags back to false
 * before it plays, so repeated results of one kind merge.
 */
#include "ui/station_tones.h"

#include <utility>

StationTones::StationTones(std::shared_ptr<TonePlayer> player)
    : player_(std::move(player)), thread_([this](const std::stop_token& stop) { Serve(stop); }) {}

StationTones::~StationTones() {
  thread_.request_stop();
  wake_.notify_all();
}

void StationTones::Ring(bool passed) {
  {
    std::lock_guard lock(mutex_);
    (passed ? pass_due_ : fail_due_) = true;
  }
  wake_.notify_all();
}

void StationTones::Serve(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (wake_.wait(lock, stop, [this] { return pass_due_ || fail_due_; })) {
    const bool pass = std::exchange(pass_due_, false);
    const bool fail = std::exchange(fail_due_, false);
    // Unlocked while sounding, so that Ring need not wait for the player.
    lock.unlock();
    if (pass) player_->Play(kPassTones);
    if (fail && !stop.stop_requested()) player_->Play(kFailTones);
    lock.lock();
  }
}
