// The pass and fail signals' samples, and playing without a sound server.
#include "ui/tone_player.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>
#include <cstdlib>

#include "tests/common/param_name.h"

namespace brindle::testing {
namespace {

// Sign changes in samples [begin, end): twice the frequency times the duration for a sine.
int ZeroCrossings(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end) {
  int crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return crossings;
}

struct SignalRow {
  std::string name;
  std::vector<Tone> tones;
};
void PrintTo(const SignalRow& row, std::ostream* out) {
  *out << row.name;
}

class ToneTest : public ::testing::TestWithParam<SignalRow> {};

TEST_P(ToneTest, EachToneHasItsLengthAndFrequency) {
  const int rate = 48000;
  const auto samples = SynthesizeTones(GetParam().tones, rate);
  std::size_t begin = 0;
  for (const Tone& tone : GetParam().tones) {
    const std::size_t count = static_cast<std::size_t>(rate) * tone.duration_ms / 1000;
    ASSERT_LE(begin + count, samples.size());
    const int expected = 2 * tone.frequency_hz * tone.duration_ms / 1000;
    EXPECT_NEAR(ZeroCrossings(samples, begin, begin + count), expected, 2)
        << tone.frequency_hz << " Hz";
    begin += count;
  }
  EXPECT_EQ(samples.size(), begin);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ToneTest,
    ::testing::Values(SignalRow{"pass", {kPassTones.begin(), kPassTones.end()}},
                      SignalRow{"fail", {kFailTones.begin(), kFailTones.end()}}),
    ParamName());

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
  for (std::int16_t s : samples) EXPECT_LE(std::abs(s), 32767 / 2);
}

TEST(PulseTonePlayer, WithoutASoundServerPlaysNothingAndReturns) {
  const QByteArray saved = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", "unix:/nonexistent/brindleiap-test-socket");
  PulseTonePlayer player;
  EXPECT_FALSE(player.Play(kPassTones));
  if (saved.isNull()) {
    qunsetenv("PULSE_SERVER");
  } else {
    qputenv("PULSE_SERVER", saved);
  }
}

}  // namespace
}  // namespace brindle::testing
