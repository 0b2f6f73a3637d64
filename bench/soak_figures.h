// What a soak run measures of its own process: open descriptors and resident memory, taken
// before the cycles, after a warm-up, and at the end.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "engine/config_block.h"
#include "engine/device_connection.h"
#include "engine/download_job.h"
#include "engine/system_clock.h"

namespace brindle::bench {

inline constexpr int kWarmUpCycles = 50;
inline constexpr long kMaxRssGrowthKb = 1024;

struct ProcessFigures {
  std::size_t open_fds = 0;
  long rss_kb = 0;
};

inline ProcessFigures Measure() {
  ProcessFigures figures;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++figures.open_fds;
  }
  // statm: total and resident size, in pages.
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  figures.rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
  return figures;
}

// Prints the figures of one soak and answers the exit code: 0 when descriptors did not grow
// and resident memory grew by at most kMaxRssGrowthKb after the warm-up.
// `harness_kb` is memory that the test harness (not the tool) keeps on purpose after the
// warm-up; it is taken off the growth before the bound applies.
inline int Verdict(const char* name, int cycles, double seconds, const ProcessFigures& start,
                   const ProcessFigures& warm, const ProcessFigures& end, long harness_kb) {
  const bool fds_ok = end.open_fds <= warm.open_fds;
  const long growth = end.rss_kb - warm.rss_kb - harness_kb;
  const bool rss_ok = growth <= kMaxRssGrowthKb;
  std::printf(
      "%s: %d cycles in %.2f s (%.2f ms/cycle)\n"
      "  open fds: start %zu, after %d warm-up cycles %zu, end %zu  %s\n"
      "  RSS: start %ld KiB, after warm-up %ld KiB, end %ld KiB, growth after warm-up %ld KiB "
      "(harness record %ld KiB taken off; bound %ld)  %s\n",
      name, cycles, seconds, 1000.0 * seconds / cycles, start.open_fds, kWarmUpCycles,
      warm.open_fds, end.open_fds, fds_ok ? "ok" : "GREW", start.rss_kb, warm.rss_kb, end.rss_kb,
      growth, harness_kb, kMaxRssGrowthKb, rss_ok ? "ok" : "TOO MUCH");
  if (!fds_ok) {
    // What is left open says who leaks it.
    std::map<std::string, int> kinds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      target = target.substr(
          0, target.find(':') == std::string::npos ? target.size() : target.find(':') + 1);
      ++kinds[target];
    }
    for (const auto& [target, count] : kinds) std::printf("    %4d  %s\n", count, target.c_str());
  }
  std::fflush(stdout);
  return fds_ok && rss_ok ? 0 : 1;
}

// A 3000-byte image (three blocks, the last one short) in a temporary file.
inline std::filesystem::path WriteSoakImage() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("brindleiap-soak-" + std::to_string(getpid()) + ".bin");
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < 3000; ++i) out.put(static_cast<char>(i * 7 + i / 251));
  return path;
}

// Runs `cycles` cycles, measuring before, after the warm-up and at the end; a cycle that
// answers false ends the run with exit code 2. `harness_kb`, when given, answers what the
// harness has kept since the warm-up (see Verdict).
inline int Soak(const char* name, int cycles, const std::function<bool(int)>& cycle,
                const std::function<long()>& harness_kb = {}) {
  const ProcessFigures start = Measure();
  ProcessFigures warm = start;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < cycles; ++i) {
    if (!cycle(i)) {
      std::fprintf(stderr, "%s: cycle %d failed\n", name, i + 1);
      return 2;
    }
    if (i + 1 == kWarmUpCycles) warm = Measure();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const ProcessFigures end = Measure();
  return Verdict(name, cycles, seconds, start, warm, end, harness_kb ? harness_kb() : 0);
}

struct SilentSinks final : StatusLog, ProgressSink, DebugTrace, ImageChoiceSource {
  void Append(std::string_view) override {}
  void SetRange(std::int64_t) override {}
  void SetPosition(std::int64_t) override {}
  void Trace(std::string_view) override {}
  int RadioIndex() override { return kRadioKvmSystemCode; }
};

// Counts the reports that went through a link.
class CountingLink final : public DeviceLink {
 public:
  explicit CountingLink(DeviceLink& inner) : inner_(inner) {}
  bool SendOutputReport(std::span<const std::uint8_t> report) override {
    ++outputs;
    return inner_.SendOutputReport(report);
  }
  bool ReadInputReport(std::span<std::uint8_t> buffer) override {
    ++inputs;
    return inner_.ReadInputReport(buffer);
  }
  std::optional<std::uint16_t> InputReportLength() override { return inner_.InputReportLength(); }

  inline static long outputs = 0;
  inline static long inputs = 0;

 private:
  DeviceLink& inner_;
};

// One find/download/close cycle through `finder`.
inline bool FindDownloadClose(DeviceFinder& finder, const std::filesystem::path& image) {
  SilentSinks sinks;
  InterruptibleClock clock;
  ConfigBlock config_block;
  auto connection = finder.Find(kDefaultVendorId, kDefaultProductId, sinks);
  if (!connection) return false;
  CountingLink link(*connection);
  const JobContext context{.image = image,
                           .link = link,
                           .log = sinks,
                           .progress = sinks,
                           .image_choice = sinks,
                           .trace = sinks,
                           .clock = clock,
                           .config_block = config_block};
  const bool passed = CDownloadJob(context).Run();
  connection->Close();
  return passed;
}

}  // namespace brindle::bench
