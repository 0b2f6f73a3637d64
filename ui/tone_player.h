// The pass and fail signals: short sine tones through the desktop's sound server.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

struct Tone {
  int frequency_hz;
  int duration_ms;
  friend bool operator==(const Tone&, const Tone&) = default;
};

inline constexpr std::array<Tone, 2> kPassTones{{{4000, 100}, {6000, 100}}};
inline constexpr std::array<Tone, 1> kFailTones{{{3500, 500}}};

inline constexpr int kToneSampleRate = 48000;

// Mono signed 16-bit samples of the tones one after the other. Each tone fades in and out
// over a few milliseconds so that its edges do not click.
std::vector<std::int16_t> SynthesizeTones(std::span<const Tone> tones, int sample_rate);

class TonePlayer {
 public:
  virtual ~TonePlayer() = default;
  // Blocks until the tones have been played, or returns false at once when there is nothing
  // to play them on. Called from the download's worker thread.
  virtual bool Play(std::span<const Tone> tones) = 0;
};

// Plays through PulseAudio (or PipeWire's PulseAudio service); silent without a server.
class PulseTonePlayer final : public TonePlayer {
 public:
  bool Play(std::span<const Tone> tones) override;
};
