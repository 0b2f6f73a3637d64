// Soak: Connect/Download/Disconnect cycles in the window, offscreen, on the built-in virtual
// device, driven through its buttons as the operator would.
#include <QAbstractButton>
#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "bench/soak_figures.h"
#include "simulator/virtual_link.h"
#include "ui/main_window.h"

namespace {

class SilentTones final : public TonePlayer {
 public:
  bool Play(std::span<const Tone>) override { return true; }
};

// Control IDs of the window.
constexpr int kDownloadButton = 1001;
constexpr int kFileButton = 1002;
// One button both connects and disconnects, so each cycle clicks it twice.
constexpr int kConnectButton = 1038;

}  // namespace

int main(int argc, char** argv) {
  using namespace brindle;
  // Must come before the QApplication, which picks its platform plugin when constructed. A value
  // already set is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // With fewer than 50 cycles the warm-up measurement is not reached, and growth counts from the
  // start.
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto image = bench::WriteSoakImage();
  QTemporaryDir setup_dir;

  VirtualDeviceFinder finder(Scenario{},
                             ModelOptions{.keep_image = false, .record_reports = false});
  DialogServices services;
  // Answers in place of a file dialog, which would wait for a person.
  services.choose_file = [&image](QWidget*, const QString&, const QString&) {
    return QString::fromStdString(image.string());
  };
  services.tones = std::make_shared<SilentTones>();
  services.setup_directory = setup_dir.path().toStdString();
  services.confirm_stop = [](QWidget*) { return true; };
  CBrindleIAPDlg window(finder, std::move(services));
  window.show();
  // Widgets are found by object name, such as "ctl1038". A missing one gives null, so all three
  // are checked once here and the later clicks need no check.
  auto button = [&window](int id) {
    return window.findChild<QAbstractButton*>(QString("ctl%1").arg(id));
  };
  if (!button(kConnectButton) || !button(kDownloadButton) || !button(kFileButton)) {
    std::fprintf(stderr, "window controls not found\n");
    return 2;
  }
  button(kFileButton)->click();

  const int result = bench::Soak("window", cycles, [&](int) {
    button(kConnectButton)->click();
    if (!window.connected()) return false;
    // The spy is connected before the click that starts the job. The wait runs the event loop for
    // up to 30 seconds; a timeout, or a first signal whose argument is false, fails the cycle and
    // ends the soak with 2.
    QSignalSpy ended(&window, &CBrindleIAPDlg::DownloadEnded);
    button(kDownloadButton)->click();
    if (!ended.wait(30000) || !ended.at(0).at(0).toBool()) return false;
    button(kConnectButton)->click();
    // Handles events still pending after the disconnect, so they do not carry over into the next
    // cycle.
    QCoreApplication::processEvents();
    return !window.connected();
  });
  std::filesystem::remove(image);
  return result;
}
