/*
 * Plays tone sequences on a worker thread, which takes one request at a time from a slot guarded
 * by the mutex. The busy flag stays set from acceptance until the last tone ends.
 */
#include "winui/beep_tones.h"

#include <windows.h>

namespace winui {

BeepTones::BeepTones() : thread_([this](const std::stop_token& stop) { Serve(stop); }) {}

void BeepTones::Play(std::span<const brindle::window_words::Tone> tones) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) return;
    busy_ = true;
    request_.emplace(tones.begin(), tones.end());
  }
  changed_.notify_one();
}

void BeepTones::Serve(const std::stop_token& stop) {
  for (;;) {
    std::vector<brindle::window_words::Tone> tones;
    {
      std::unique_lock lock(mutex_);
      // False only when a stop is requested and no request waits; a pending one is taken, then cut
      // short below.
      if (!changed_.wait(lock, stop, [this] { return request_.has_value(); })) return;
      tones = std::move(*request_);
      request_.reset();
    }
    for (const auto& tone : tones) {
      if (stop.stop_requested()) break;
      Beep(static_cast<DWORD>(tone.frequency_hz), static_cast<DWORD>(tone.duration_ms));
    }
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
}

}  // namespace winui
