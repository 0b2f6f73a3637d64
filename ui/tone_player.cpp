#include "ui/tone_player.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>
#include <numbers>

Q_LOGGING_CATEGORY(lcTones, "brindleiap.tones", QtWarningMsg)

namespace {
constexpr double kAmplitude = 0.4 * 32767;
constexpr int kFadeMilliseconds = 3;
}  // namespace

std::vector<std::int16_t> SynthesizeTones(std::span<const Tone> tones, int sample_rate) {
  std::vector<std::int16_t> samples;
  const int fade = sample_rate * kFadeMilliseconds / 1000;
  for (const Tone& tone : tones) {
    const int count =
        static_cast<int>(static_cast<std::int64_t>(sample_rate) * tone.duration_ms / 1000);
    const double step = 2 * std::numbers::pi * tone.frequency_hz / sample_rate;
    for (int i = 0; i < count; ++i) {
      const int edge = std::min(i, count - 1 - i);
      const double envelope = edge < fade ? static_cast<double>(edge) / fade : 1.0;
      samples.push_back(
          static_cast<std::int16_t>(std::lround(kAmplitude * envelope * std::sin(step * i))));
    }
  }
  return samples;
}

bool PulseTonePlayer::Play(std::span<const Tone> tones) {
  const std::vector<std::int16_t> samples = SynthesizeTones(tones, kToneSampleRate);
  const pa_sample_spec format{PA_SAMPLE_S16NE, kToneSampleRate, 1};
  int error = 0;
  // No server (a headless machine, a service session) is not worth a message to the operator.
  pa_simple* stream = pa_simple_new(nullptr, "BrindleIAP", PA_STREAM_PLAYBACK, nullptr, "signal",
                                    &format, nullptr, nullptr, &error);
  if (stream == nullptr) {
    qCDebug(lcTones) << "no sound:" << pa_strerror(error);
    return false;
  }
  const bool played =
      pa_simple_write(stream, samples.data(), samples.size() * sizeof(std::int16_t), &error) >= 0 &&
      pa_simple_drain(stream, &error) >= 0;
  if (!played) qCDebug(lcTones) << "sound failed:" << pa_strerror(error);
  pa_simple_free(stream);
  return played;
}
