// The station's pass and fail tones, played one after another on a thread of their own, so
// that no job and not the window waits for a sound. Results that arrive while a tone sounds
// (or together) are rung once per kind.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "ui/tone_player.h"

class StationTones {
 public:
  explicit StationTones(std::shared_ptr<TonePlayer> player);
  ~StationTones();
  StationTones(const StationTones&) = delete;
  StationTones& operator=(const StationTones&) = delete;

  // From any thread; returns at once.
  void Ring(bool passed);

 private:
  void Serve(const std::stop_token& stop);

  std::shared_ptr<TonePlayer> player_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool pass_due_ = false;
  bool fail_due_ = false;
  std::jthread thread_;  // last: it reads the members above
};
