// The pass and fail signals' samples, and playing them on a sound server, a frozen one, ALSA
// or nothing at all.
#include "ui/tone_player.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/common/param_name.h"
#include "tests/common/scratch_dir.h"
#include "tests/ui/pulse_daemon.h"

namespace brindle::testing {
namespace {

// Sign changes in samples [begin, end): twice the frequency times the duration for a sine.
int ZeroCrossings(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end) {
  // Zero counts as non-negative, so a sample of exactly 0 belongs to the positive half of the wave
  // and is not a sign of its own.
  int crossings = 0;
  // Starting at begin + 1 keeps the pair that straddles two tones out of the count, and a range of
  // no samples or one gives 0.
  for (std::size_t i = begin + 1; i < end; ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return crossings;
}

struct SignalRow {
  std::string name;
  std::vector<Tone> tones;
};
// GoogleTest finds this through the argument's namespace, so it has to stay beside SignalRow;
// without it a failing row would be printed as raw bytes.
void PrintTo(const SignalRow& row, std::ostream* out) {
  *out << row.name;
}

class ToneTest : public ::testing::TestWithParam<SignalRow> {};

// Walks the samples with `begin` as a cursor, one tone after the other, so a tone of the wrong
// length also shifts the stretch in which the next one is counted.
TEST_P(ToneTest, EachToneHasItsLengthAndFrequency) {
  const int rate = 48000;
  const auto samples = SynthesizeTones(GetParam().tones, rate);
  std::size_t begin = 0;
  for (const Tone& tone : GetParam().tones) {
    // Multiplies before dividing, so no part of a second is lost: 48000 * 100 / 1000 = 4800
    // samples for a tone of 100 ms.
    const std::size_t count = static_cast<std::size_t>(rate) * tone.duration_ms / 1000;
    // Has to stop the test, since ZeroCrossings indexes up to this end without a check of its own.
    ASSERT_LE(begin + count, samples.size());
    // For 6000 Hz over 100 ms this is 2 * 6000 * 100 / 1000 = 1200. The tolerance of 2 leaves room
    // for a crossing that falls on either edge of the stretch.
    const int expected = 2 * tone.frequency_hz * tone.duration_ms / 1000;
    EXPECT_NEAR(ZeroCrossings(samples, begin, begin + count), expected, 2)
        << tone.frequency_hz << " Hz";
    begin += count;
  }
  // Nothing may follow the last tone: the pass signal ends at 9600 samples and the fail signal at
  // 24000.
  EXPECT_EQ(samples.size(), begin);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ToneTest,
    ::testing::Values(SignalRow{"pass", {kPassTones.begin(), kPassTones.end()}},
                      SignalRow{"fail", {kFailTones.begin(), kFailTones.end()}}),
    ParamName());

// Spelled out as literals because ToneTest takes its expectations from these same tables and would
// follow a changed tone without failing.
TEST(ToneSignals, AreTheRightTones) {
  ASSERT_EQ(kPassTones.size(), 2u);
  EXPECT_EQ(kPassTones[0].frequency_hz, 4000);
  EXPECT_EQ(kPassTones[0].duration_ms, 100);
  EXPECT_EQ(kPassTones[1].frequency_hz, 6000);
  EXPECT_EQ(kPassTones[1].duration_ms, 100);
  ASSERT_EQ(kFailTones.size(), 1u);
  EXPECT_EQ(kFailTones[0].frequency_hz, 3500);
  EXPECT_EQ(kFailTones[0].duration_ms, 500);
}

TEST(ToneSignals, FadeKeepsTheEdgesQuiet) {
  const auto samples = SynthesizeTones(kFailTones, 48000);
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.front(), 0);
  EXPECT_LT(std::abs(samples.back()), 200);
  // Half of full scale, 16383, is the loudest a sample may be. std::abs works on the promoted int,
  // so even -32768 would be measured correctly.
  for (std::int16_t s : samples) EXPECT_LE(std::abs(s), 32767 / 2);
}

// Sets environment variables for one test and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Undoes the settings newest first, which matters when a name was set twice. PULSE_SERVER, set
  // by SetUp and again by StartDaemon, first returns to the no-server path and then to the value
  // from before the test.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  // A copy would put the old values back a second time, at whatever moment it was destroyed.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after it.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // In the order they were set; nullopt marks a variable that did not exist, which is restored by
  // removing it rather than by leaving it empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The bound each wait is held to here. A blocked connect waits about 30 s, so this still
// catches a player that waits for the server, while a loaded machine cannot fail it; the
// precise figure (kGrace, 0.1 s) is measured by bench/tone_bounds.
constexpr milliseconds kFarBelowABlockedServer{3000};

// The steady clock keeps a change of the system time out of the result. The cast cuts off
// fractions, so 199.9 ms is reported as 199.
template <typename F>
milliseconds Timed(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The sound server and ALSA's configuration are the test's own, whatever the machine has.
class TonePlayerOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    env_.Set("PULSE_CLIENTCONFIG", scratch_.Write("client.conf", "").string());
    env_.Set("PULSE_COOKIE", (scratch_ / "cookie").string());
    // Nothing creates this socket, so a test has no server to connect to unless it calls
    // StartDaemon, which overrides the setting.
    env_.Set("PULSE_SERVER", "unix:" + (scratch_ / "no-server" / "native").string());
    // No default device at all, unless a test writes one.
    UseAlsaConfig("");
  }

  void UseAlsaConfig(const std::string& text) {
    env_.Set("ALSA_CONFIG_PATH", scratch_.Write("alsa.conf", text).string());
  }

  // Skips the test when there is no daemon to be had on this machine.
  void StartDaemon() {
    const std::string why_not = daemon_.Start();
    // GTEST_SKIP returns from this helper only, not from the test, so each caller has to check
    // IsSkipped() and return itself.
    if (!why_not.empty()) GTEST_SKIP() << "no PulseAudio daemon for the test: " << why_not;
    env_.Set("PULSE_SERVER", daemon_.Server());
  }

  // Members are destroyed in reverse order: the daemon goes first, then the environment is
  // restored, and the directory their paths point into goes last.
  ScratchDir scratch_;
  ScopedEnv env_;
  PulseDaemon daemon_;
};

// Collects what a FIFO carries, from the start until destroyed.
class FifoReader {
 public:
  // With O_NONBLOCK, opening a FIFO for reading succeeds at once even when nobody has it open for
  // writing; a plain open would block here until a writer came.
  explicit FifoReader(const std::filesystem::path& fifo)
      : fd_(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        thread_([this](const std::stop_token& stop) { Read(stop); }) {}
  // The thread is joined before the descriptor is closed, or it could poll a number that is closed
  // or already reused.
  ~FifoReader() {
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool opened() const { return fd_ >= 0; }
  std::vector<std::int16_t> Samples() {
    std::lock_guard lock(mutex_);
    // The division drops a sample of which only the first byte has arrived: 9601 bytes give 4800
    // samples.
    std::vector<std::int16_t> samples(bytes_.size() / sizeof(std::int16_t));
    std::memcpy(samples.data(), bytes_.data(), samples.size() * sizeof(std::int16_t));
    return samples;
  }

 private:
  void Read(const std::stop_token& stop) {
    char buffer[4096];
    while (fd_ >= 0 && !stop.stop_requested()) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      // The 20 ms timeout bounds how long a stop request can go unnoticed while the FIFO is
      // silent.
      if (poll(&ready, 1, 20) <= 0) continue;
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      // Neither 0, when no writer has the FIFO open, nor an error ends the loop, so a writer may
      // come later.
      if (got <= 0) continue;
      std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), buffer, buffer + got);
    }
  }

  int fd_;
  std::mutex mutex_;
  std::string bytes_;
  // Declared last so that it starts after the descriptor, mutex and buffer it uses have been
  // initialised.
  std::jthread thread_;
};

// Looks for an exact, unbroken run, so other samples may come before or after the tones, but a gap
// or a changed value within them fails.
bool Contains(const std::vector<std::int16_t>& haystack, const std::vector<std::int16_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

TEST_F(TonePlayerOutput, PlaysOnASoundServerForAsLongAsTheTonesLast) {
  StartDaemon();
  if (IsSkipped()) return;
  // Reading begins before Play, so the start of the tones is not missed.
  FifoReader sink(daemon_.SinkFifo());
  ASSERT_TRUE(sink.opened()) << daemon_.SinkFifo();
  PulseTonePlayer player;
  bool played = false;
  const milliseconds took = Timed([&] { played = player.Play(kPassTones); });
  EXPECT_TRUE(played) << daemon_.Log();
  // Played out, not just handed over: the server takes the samples in real time.
  EXPECT_GE(took, TonesLength(kPassTones) - milliseconds(10));
  EXPECT_LE(took, TonesLength(kPassTones) + kFarBelowABlockedServer);
  EXPECT_TRUE(Contains(sink.Samples(), SynthesizeTones(kPassTones, 48000)));
}

TEST_F(TonePlayerOutput, AFrozenServerHoldsUpNoPlayBeyondTheTonesAndALittle) {
  StartDaemon();
  if (IsSkipped()) return;
  // Built while the server still answers, so it is the freeze alone that the plays below meet.
  PulseTonePlayer player;
  ASSERT_TRUE(daemon_.Freeze());
  for (const std::span<const Tone> tones :
       {std::span<const Tone>(kPassTones), std::span<const Tone>(kFailTones)}) {
    // Starts as the opposite of what is expected, so the false checked below must have come from
    // Play.
    bool played = true;
    const milliseconds took = Timed([&] { played = player.Play(tones); });
    EXPECT_FALSE(played);
    EXPECT_LE(took, TonesLength(tones) + kFarBelowABlockedServer)
        << TonesLength(tones).count() << " ms of tones";
  }
  // Once the server answers again, so do the tones.
  ASSERT_TRUE(daemon_.Thaw());
  // The same player as before, so this also shows that two failed plays do not leave it unusable.
  EXPECT_TRUE(player.Play(kPassTones)) << daemon_.Log();
}

TEST_F(TonePlayerOutput, APlayerGoesAtOnceWhileTheServerIsFrozen) {
  StartDaemon();
  if (IsSkipped()) return;
  auto player = std::make_unique<PulseTonePlayer>();
  ASSERT_TRUE(daemon_.Freeze());
  EXPECT_FALSE(player->Play(kFailTones));
  // Held by pointer so that the destructor alone can be timed, after a play that has already
  // failed on the frozen server.
  const milliseconds took = Timed([&] { player.reset(); });
  EXPECT_LE(took, kFarBelowABlockedServer);
}

TEST_F(TonePlayerOutput, WithoutAServerPlaysTheSamplesOnAlsasDefaultDevice) {
  const std::filesystem::path out = scratch_ / "out.raw";
  // The file plugin writes what is played to out.raw and passes it on to a null device, so no
  // sound hardware is needed; raw format adds no header to the samples.
  UseAlsaConfig(
      "pcm.!default {\n"
      "  type file\n"
      "  slave.pcm { type null }\n"
      "  file \"" +
      out.string() +
      "\"\n"
      "  format \"raw\"\n"
      "}\n");
  PulseTonePlayer player;
  bool played = false;
  const milliseconds took = Timed([&] { played = player.Play(kFailTones); });
  EXPECT_TRUE(played);
  EXPECT_LE(took, TonesLength(kFailTones) + kFarBelowABlockedServer);

  // The player is still alive here, so the samples must have reached the file by the time Play
  // returned.
  std::ifstream file(out, std::ios::binary);
  ASSERT_TRUE(file) << out;
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  std::vector<std::int16_t> written(bytes.size() / sizeof(std::int16_t));
  std::memcpy(written.data(), bytes.data(), written.size() * sizeof(std::int16_t));
  // The division above would silently drop an odd last byte, so whole samples are checked
  // separately.
  EXPECT_EQ(bytes.size() % sizeof(std::int16_t), 0u);
  EXPECT_EQ(written, SynthesizeTones(kFailTones, 48000));
}

TEST_F(TonePlayerOutput, WithNeitherAServerNorADevicePlaysNothingAndReturnsAtOnce) {
  // SetUp's settings are left as they are, so both ways out fail: no server socket and an empty
  // ALSA configuration.
  PulseTonePlayer player;
  bool played = true;
  const milliseconds took = Timed([&] { played = player.Play(kFailTones); });
  EXPECT_FALSE(played);
  EXPECT_LT(took, kFarBelowABlockedServer);
}

}  // namespace
}  // namespace brindle::testing
