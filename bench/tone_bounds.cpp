// How long the tones hold up their caller beyond their own length: with a sound server that
// answers, with one that is frozen (SIGSTOP), and with neither a server nor a sound device.
// The player promises at most PulseTonePlayer::kGrace; the tests only check that it does not
// wait for the server, since a shared machine makes tight timings flaky.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tests/ui/pulse_daemon.h"
#include "ui/tone_player.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;

// Median milliseconds a play took, over kRuns plays.
double MedianPlayMs(PulseTonePlayer& player, std::span<const Tone> tones) {
  std::vector<double> took_ms;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    player.Play(tones);
    const std::chrono::duration<double, std::milli> took = Clock::now() - start;
    took_ms.push_back(took.count());
  }
  std::nth_element(took_ms.begin(), took_ms.begin() + kRuns / 2, took_ms.end());
  return took_ms[kRuns / 2];
}

void Report(const char* setting, PulseTonePlayer& player) {
  std::printf("%-34s pass tones %6.1f ms   fail tone %6.1f ms\n", setting,
              MedianPlayMs(player, kPassTones), MedianPlayMs(player, kFailTones));
}

}  // namespace

int main() {
  std::printf(
      "median time a play holds up its caller, %d plays each; at most %lld ms (pass) "
      "and %lld ms (fail)\n",
      kRuns, static_cast<long long>((TonesLength(kPassTones) + PulseTonePlayer::kGrace).count()),
      static_cast<long long>((TonesLength(kFailTones) + PulseTonePlayer::kGrace).count()));
  // The client keeps to its own settings, whatever the machine has.
  setenv("PULSE_CLIENTCONFIG", "/dev/null", 1);
  const std::string cookie = "/tmp/brindleiap-tone-bounds-" + std::to_string(getpid());
  setenv("PULSE_COOKIE", cookie.c_str(), 1);
  brindle::testing::PulseDaemon daemon;
  const std::string why_not = daemon.Start();
  if (why_not.empty()) {
    setenv("PULSE_SERVER", daemon.Server().c_str(), 1);
    PulseTonePlayer player;
    Report("server answering", player);
    daemon.Freeze();
    Report("server frozen (SIGSTOP)", player);
    daemon.Thaw();
  } else {
    std::printf("no sound server of our own (%s)\n", why_not.c_str());
  }
  // Nowhere to play: a server address with no one behind it, and an ALSA default that fails.
  setenv("PULSE_SERVER", "unix:/nonexistent/brindleiap-bench", 1);
  setenv("ALSA_CONFIG_PATH", "/dev/null", 1);
  PulseTonePlayer player;
  Report("neither a server nor a device", player);
  std::remove(cookie.c_str());
  return 0;
}
