// The pass and fail signals through Beep, on a thread of their own: Beep blocks for the
// tone's length, and the end of a download must not wait for it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine/window_words.h"

namespace winui {

class BeepTones {
 public:
  BeepTones();
  BeepTones(const BeepTones&) = delete;
  BeepTones& operator=(const BeepTones&) = delete;

  // Hands the tones over and returns at once; tones asked for while others still sound are
  // dropped rather than queued behind them.
  void Play(std::span<const brindle::window_words::Tone> tones);

 private:
  void Serve(const std::stop_token& stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<std::vector<brindle::window_words::Tone>> request_;
  bool busy_ = false;
  std::jthread thread_;  // last, so that it is joined before the rest goes
};

}  // namespace winui
