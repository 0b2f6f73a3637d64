// Host cost of the job per block, against devices that answer at once.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "simulator/virtual_link.h"
#include "engine/download_job.h"

namespace brindle {
namespace {

// Acknowledges every block immediately and keeps nothing: what is left is the engine.
class InstantLink final : public DeviceLink {
 public:
  // Only a DNLOAD report changes the stored status; any other report is accepted and leaves it as
  // it was.
  bool SendOutputReport(std::span<const std::uint8_t> report) override {
    if (report[kCommandOffset] == static_cast<std::uint8_t>(Command::DNLOAD)) {
      // Answering block n with n + 1 and an idle state marks the block as taken: after block 5 the
      // next status read says 6. The cast keeps 16 bits, so 65535 is followed by 0.
      status_ = {.chip_revision = 1,
                 .state = STATE_dfuDNLOAD_IDLE,
                 .next_block = static_cast<std::uint16_t>(ReadU16(report, kBlockNumberOffset) + 1)};
    }
    return true;
  }
  bool ReadInputReport(std::span<std::uint8_t> buffer) override {
    EncodeStatus(buffer, status_);
    return true;
  }
  std::optional<std::uint16_t> InputReportLength() override { return kStatusReportSize; }

 private:
  DeviceStatus status_{.chip_revision = 1, .state = STATE_dfuIDLE, .next_block = 0};
};

// One object fills five roles, which is why RunJobs passes it five times in the JobContext.
struct Quiet final : StatusLog, ProgressSink, ImageChoiceSource, DebugTrace, JobClock {
  void Append(std::string_view) override {}
  void SetRange(std::int64_t) override {}
  void SetPosition(std::int64_t) override {}
  int RadioIndex() override { return kRadioKvmSystemCode; }
  void Trace(std::string_view) override {}
  void Sleep(std::chrono::milliseconds) override {}
  // Time stands still on this clock: two calls differ by zero, so a time limit measured with it
  // cannot run out.
  std::chrono::steady_clock::time_point Now() override { return {}; }
};

// The block count is part of the name, so each size has its own file, and a file already present
// is reused as it is.
std::filesystem::path ImageOfBlocks(std::int64_t blocks) {
  auto path = std::filesystem::temp_directory_path() /
              ("brindleiap-bench-" + std::to_string(blocks) + ".bin");
  if (!std::filesystem::exists(path)) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(kBlockDataSize, '\x5A');
    for (std::int64_t i = 0; i < blocks; ++i) out << block;
  }
  return path;
}

template <class MakeLink>
void RunJobs(benchmark::State& state, MakeLink make_link) {
  const std::int64_t blocks = state.range(0);
  const auto path = ImageOfBlocks(blocks);
  Quiet quiet;
  ConfigBlock config;
  // Each iteration makes its own link, so a job starts from a fresh status; the image was written
  // before timing began.
  for (auto _ : state) {
    auto link = make_link();
    const JobContext context{path, *link, quiet, quiet, quiet, quiet, quiet, config};
    if (!CDownloadJob(context).Run()) state.SkipWithError("download failed");
  }
  // The rate multiplies blocks by iterations and divides by time; inverting it gives seconds per
  // block. With 1024 blocks and 2.048 ms per iteration that is 2 microseconds.
  state.counters["per_block"] = benchmark::Counter(
      static_cast<double>(blocks),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_JobInstantLink(benchmark::State& state) {
  RunJobs(state, [] { return std::make_unique<InstantLink>(); });
}
BENCHMARK(BM_JobInstantLink)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

void BM_JobVirtualDevice(benchmark::State& state) {
  RunJobs(state, [] {
    // With both options off the model keeps nothing between reports, so the excess over
    // BM_JobInstantLink is the cost of simulating the device.
    return std::make_unique<VirtualDeviceConnection>(
        Scenario{}, ModelOptions{.keep_image = false, .record_reports = false});
  });
}
BENCHMARK(BM_JobVirtualDevice)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brindle
