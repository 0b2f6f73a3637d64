// Soak: the station window, offscreen, on a simulated line of 8 ports whose boards are taken
// away after each job and plugged in again, until 500 jobs have ended. Resident memory after
// a warm-up of 50 jobs and at the end; the rows of boards taken away must be let go.
//   soak_station [JOBS]
#include <QApplication>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "bench/soak_figures.h"
#include "simulator/simulated_line.h"
#include "ui/station_rows.h"
#include "ui/station_window.h"

namespace {

class SilentTones final : public TonePlayer {
 public:
  bool Play(std::span<const Tone>) override { return true; }
};

int Ended(const brindle::line::Tally& tally) {
  return tally.passed + tally.failed + tally.stopped;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindle;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 500;
  const auto image = bench::WriteSoakImage();

  // Eight ports; each board goes 50 ms after its job and is back 20 ms later.
  auto scenarios = ParseSimulatedLine("devices=8,replug=20", true, nullptr);
  StationServices services;
  services.make_inventory = service::SimulatedRunInventory(*scenarios, kSimulatedStationApart);
  services.tones = std::make_shared<SilentTones>();
  StationWindow window(std::move(services));
  window.show();
  if (!window.LoadImage(QString::fromStdString(image.string()))) return 2;
  window.findChild<QSpinBox*>("count")->setValue(jobs);
  window.findChild<QDoubleSpinBox*>("rearm")->setValue(0);

  const bench::ProcessFigures start = bench::Measure();
  std::optional<bench::ProcessFigures> warm;
  std::size_t most_rows = 0;
  QTimer sample;
  sample.setInterval(5);
  QObject::connect(&sample, &QTimer::timeout, &window, [&] {
    most_rows = std::max<std::size_t>(most_rows, window.rows().board().rows().size());
    if (!warm && Ended(window.tally()) >= bench::kWarmUpCycles) warm = bench::Measure();
  });
  QSignalSpy ended(&window, &StationWindow::LineEnded);
  const auto began = std::chrono::steady_clock::now();
  sample.start();
  window.findChild<QPushButton*>("startStop")->click();
  if (!ended.wait(600000)) return 2;
  sample.stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const bench::ProcessFigures end = bench::Measure();
  std::filesystem::remove(image);
  if (!warm) return 2;
  std::printf("station: %d jobs ended (%d passed), at most %zu rows at once, %zu at the end\n",
              Ended(window.tally()), window.tally().passed, most_rows,
              window.rows().board().rows().size());
  return bench::Verdict("soak_station", Ended(window.tally()), seconds, start, *warm, end, 0);
}
