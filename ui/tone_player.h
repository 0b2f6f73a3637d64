// The pass and fail signals: short sine tones through the desktop's sound server, or straight
// to the sound card when there is no server.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine/window_words.h"

using Tone = brindle::window_words::Tone;
using brindle::window_words::kFailTones;
using brindle::window_words::kPassTones;

inline constexpr int kToneSampleRate = 48000;

// Mono signed 16-bit samples of the tones one after the other. Each tone fades in and out
// over a few milliseconds so that its edges do not click.
std::vector<std::int16_t> SynthesizeTones(std::span<const Tone> tones, int sample_rate);

// How long the tones sound, one after the other.
std::chrono::milliseconds TonesLength(std::span<const Tone> tones);

class TonePlayer {
 public:
  virtual ~TonePlayer() = default;
  // Blocks until the tones have been played, or returns false when there is nothing to play
  // them on. Called from the download's worker thread.
  virtual bool Play(std::span<const Tone> tones) = 0;
};

// Plays through PulseAudio (or PipeWire's PulseAudio service), or through ALSA's default
// device when no server answers; silent when neither works.
//
// A sound server that has stopped answering must not hold up the end of a download or the
// window's close, so the sound I/O runs on a thread of the player's own, under a deadline of
// the tones' length plus kGrace, and Play waits no longer than that. Each step of that I/O
// keeps to the deadline (PulseAudio's asynchronous API on a main loop of the thread's own,
// ALSA opened non-blocking), so the thread is free again when Play gives up and joining it
// does not wait on a server. Should it still be busy after its deadline (a library call that
// does not return), later tones are dropped rather than queued behind it.
class PulseTonePlayer final : public TonePlayer {
 public:
  static constexpr std::chrono::milliseconds kGrace{100};

  PulseTonePlayer();
  ~PulseTonePlayer() override = default;
  PulseTonePlayer(const PulseTonePlayer&) = delete;
  PulseTonePlayer& operator=(const PulseTonePlayer&) = delete;

  bool Play(std::span<const Tone> tones) override;

 private:
  struct Request {
    std::vector<std::int16_t> samples;
    std::chrono::steady_clock::time_point deadline;
  };

  void Serve(const std::stop_token& stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<Request> request_;  // handed over, not yet taken by the thread
  bool busy_ = false;               // from a request's hand-over until its outcome is known
  bool played_ = false;             // the outcome of the last request
  std::jthread thread_;             // last, so that it is joined before the rest goes
};
