#include "ui/tone_player.h"

#include <alsa/asoundlib.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <QLoggingCategory>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>
#include <system_error>
#include <utility>

Q_LOGGING_CATEGORY(lcTones, "brindleiap.tones", QtWarningMsg)

namespace {
using Clock = std::chrono::steady_clock;

constexpr double kAmplitude = 0.4 * 32767;
constexpr int kFadeMilliseconds = 3;
// Short buffers, so that a drain ends about when the tones stop sounding; a sink left to its
// own latency may take them all at once and report them played long before they are heard.
constexpr pa_usec_t kPulseBufferUsec = 40'000;
constexpr unsigned int kAlsaLatencyUsec = 100'000;
constexpr std::chrono::milliseconds kAlsaDrainCheck{5};
// Closing a stream and reporting back, after the output's own deadline.
constexpr std::chrono::milliseconds kOutputWindUp{10};

// No server (a headless machine, a service session) is not worth a message to the operator,
// and neither is what ALSA has to say about it on stderr.
void QuietAlsaError(const char* file, int line, const char* function, int err, const char* format,
                    ...) {
  if (!lcTones().isDebugEnabled()) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  qCDebug(lcTones) << "alsa:" << file << line << function << text << (err ? snd_strerror(err) : "");
}

// ---- PulseAudio, through its own main loop, so that no step waits past the deadline.

struct MainloopFree {
  void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextFree {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamFree {
  void operator()(pa_stream* stream) const {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};

// One round of the loop: waits for the server, a timer or the deadline, whichever is first.
bool RunOnce(pa_mainloop* loop, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  const int timeout =
      static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max()));
  return pa_mainloop_prepare(loop, timeout) >= 0 && pa_mainloop_poll(loop) >= 0 &&
         pa_mainloop_dispatch(loop) >= 0;
}

template <typename Done>
bool RunUntil(pa_mainloop* loop, Clock::time_point deadline, Done done) {
  while (!done())
    if (!RunOnce(loop, deadline)) return false;
  return true;
}

enum class PulseOutcome { kPlayed, kFailed, kNoServer };

bool WriteAndDrain(pa_mainloop* loop, pa_stream* stream, std::span<const std::int16_t> samples,
                   Clock::time_point deadline) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(samples.data());
  const std::size_t size = samples.size_bytes();
  std::size_t offset = 0;
  while (offset < size) {
    const std::size_t room = pa_stream_writable_size(stream);
    if (room == static_cast<std::size_t>(-1)) return false;
    if (room == 0) {
      if (!RunOnce(loop, deadline) || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return false;
      continue;
    }
    const std::size_t chunk = std::min(room, size - offset);
    if (pa_stream_write(stream, data + offset, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return false;
    offset += chunk;
  }
  int drained = -1;
  pa_operation* drain = pa_stream_drain(
      stream, [](pa_stream*, int success, void* result) { *static_cast<int*>(result) = success; },
      &drained);
  if (drain == nullptr) return false;
  RunUntil(loop, deadline,
           [&] { return drained >= 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
  // Its callback must not run once `drained` is gone.
  if (drained < 0) pa_operation_cancel(drain);
  pa_operation_unref(drain);
  return drained == 1;
}

PulseOutcome PlayOnPulse(std::span<const std::int16_t> samples, Clock::time_point deadline) {
  const std::unique_ptr<pa_mainloop, MainloopFree> loop(pa_mainloop_new());
  if (!loop) return PulseOutcome::kFailed;
  const std::unique_ptr<pa_context, ContextFree> context(
      pa_context_new(pa_mainloop_get_api(loop.get()), "BrindleIAP"));
  if (!context) return PulseOutcome::kFailed;
  auto context_state = [&] { return pa_context_get_state(context.get()); };
  // Starting a server for a beep would take longer than the beep.
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    if (!RunUntil(loop.get(), deadline, [&] {
          return context_state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(context_state());
        })) {
      qCDebug(lcTones) << "the sound server does not answer";
      return PulseOutcome::kFailed;
    }
  }
  if (context_state() != PA_CONTEXT_READY) {
    const int error = pa_context_errno(context.get());
    qCDebug(lcTones) << "no sound server:" << pa_strerror(error);
    // A server that is there but refuses us most likely holds the sound card as well.
    return error == PA_ERR_CONNECTIONREFUSED ? PulseOutcome::kNoServer : PulseOutcome::kFailed;
  }

  const pa_sample_spec format{PA_SAMPLE_S16NE, kToneSampleRate, 1};
  const std::unique_ptr<pa_stream, StreamFree> stream(
      pa_stream_new(context.get(), "signal", &format, nullptr));
  if (!stream) return PulseOutcome::kFailed;
  const std::uint32_t unset = std::numeric_limits<std::uint32_t>::max();
  const pa_buffer_attr buffer{
      .maxlength = unset,
      .tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPulseBufferUsec, &format)),
      .prebuf = unset,
      .minreq = unset,
      .fragsize = unset,
  };
  auto stream_state = [&] { return pa_stream_get_state(stream.get()); };
  const bool played =
      pa_stream_connect_playback(stream.get(), nullptr, &buffer, PA_STREAM_ADJUST_LATENCY, nullptr,
                                 nullptr) >= 0 &&
      RunUntil(loop.get(), deadline,
               [&] {
                 return stream_state() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(stream_state());
               }) &&
      stream_state() == PA_STREAM_READY &&
      WriteAndDrain(loop.get(), stream.get(), samples, deadline);
  if (!played) {
    const int error = pa_context_errno(context.get());
    qCDebug(lcTones) << "sound failed:" << (error != PA_OK ? pa_strerror(error) : "out of time");
  }
  return played ? PulseOutcome::kPlayed : PulseOutcome::kFailed;
}

// ---- ALSA's default device, for a machine without a sound server.

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

bool PlayOnAlsa(std::span<const std::int16_t> samples, Clock::time_point deadline) {
  snd_pcm_t* opened = nullptr;
  // Non-blocking throughout: a device that someone else holds is refused, not waited for.
  int error = snd_pcm_open(&opened, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (error < 0) {
    qCDebug(lcTones) << "no sound device:" << snd_strerror(error);
    return false;
  }
  const std::unique_ptr<snd_pcm_t, PcmClose> pcm(opened);
  error = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                             kToneSampleRate, 1, kAlsaLatencyUsec);
  std::size_t offset = 0;
  while (error >= 0 && offset < samples.size()) {
    const snd_pcm_sframes_t written =
        snd_pcm_writei(pcm.get(), samples.data() + offset, samples.size() - offset);
    if (written >= 0) {
      offset += static_cast<std::size_t>(written);
    } else if (written == -EAGAIN) {
      const int left = MillisecondsLeft(deadline);
      error = left > 0 ? std::min(snd_pcm_wait(pcm.get(), left), 0) : -ETIMEDOUT;
    } else {
      error = snd_pcm_recover(pcm.get(), static_cast<int>(written), 1);
    }
  }
  if (error >= 0) {
    // Returns at once; the device plays out what it holds in the background.
    error = snd_pcm_drain(pcm.get());
    if (error == -EAGAIN) error = 0;
  }
  while (error >= 0 && snd_pcm_state(pcm.get()) == SND_PCM_STATE_DRAINING) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      error = -ETIMEDOUT;
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(kAlsaDrainCheck, left));
    }
  }
  if (error < 0) qCDebug(lcTones) << "sound failed:" << snd_strerror(error);
  return error >= 0;
}

bool PlayTones(std::span<const std::int16_t> samples, Clock::time_point deadline) {
  switch (PlayOnPulse(samples, deadline)) {
    case PulseOutcome::kPlayed:
      return true;
    case PulseOutcome::kFailed:
      return false;
    case PulseOutcome::kNoServer:
      break;
  }
  return PlayOnAlsa(samples, deadline);
}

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

std::chrono::milliseconds TonesLength(std::span<const Tone> tones) {
  return std::chrono::milliseconds(
      std::accumulate(tones.begin(), tones.end(), 0,
                      [](int sum, const Tone& tone) { return sum + tone.duration_ms; }));
}

PulseTonePlayer::PulseTonePlayer() {
  static std::once_flag quiet_alsa;
  std::call_once(quiet_alsa, [] { snd_lib_error_set_handler(QuietAlsaError); });
  // Started now rather than by the first Play, whose time is the tones'. Without it the window
  // still works, only silently.
  try {
    thread_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
  } catch (const std::system_error& error) {
    qCWarning(lcTones) << "no thread for the tones:" << error.what();
  }
}

bool PulseTonePlayer::Play(std::span<const Tone> tones) {
  const Clock::time_point give_up = Clock::now() + TonesLength(tones) + kGrace;
  // The sound output gives up a little earlier, so that its answer is in before Play's.
  Request request{.samples = SynthesizeTones(tones, kToneSampleRate),
                  .deadline = give_up - kOutputWindUp};

  std::unique_lock lock(mutex_);
  if (busy_) {
    qCDebug(lcTones) << "tones dropped: the sound output is still stuck on earlier ones";
    return false;
  }
  if (!thread_.joinable()) return false;
  busy_ = true;
  request_ = std::move(request);
  changed_.notify_all();
  if (!changed_.wait_until(lock, give_up, [this] { return !busy_; })) {
    qCDebug(lcTones) << "the tones did not finish in time";
    return false;
  }
  return played_;
}

void PulseTonePlayer::Serve(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (changed_.wait(lock, stop, [this] { return request_.has_value(); })) {
    const Request request = std::move(*request_);
    request_.reset();
    lock.unlock();
    const bool played = PlayTones(request.samples, request.deadline);
    lock.lock();
    busy_ = false;
    played_ = played;
    changed_.notify_all();
  }
}
