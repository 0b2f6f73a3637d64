// brindleiap: the operator window.
//   brindleiap                      the device is searched among the machine's HID devices
//   brindleiap --simulate[=SCENARIO] a virtual device in the process answers instead
//   brindleiap --station [--simulate[=SCENARIO]]  the station window: a production line
// Hidden from --help, for demonstrations and screenshots: --demo=FILE connects and downloads
// FILE at once; --grab=PNG then saves the window to PNG when the download has ended, and closes.
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QPixmap>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/brindleiap_version.h"
#include "platform/std_streams.h"
#include "service/device_choice.h"
#include "service/window_history.h"
#include "ui/app.h"
#include "ui/device_notices.h"
#include "ui/station_window.h"

namespace {

constexpr const char* kUsage = "usage: brindleiap [--station] [--simulate[=SCENARIO]]\n";
constexpr const char* kSimulate = "simulate";
constexpr const char* kStation = "station";

struct Options {
  bool station = false;
  std::optional<std::string> simulate;  // the scenario when simulating
  QString demo_file;
  QString grab_file;
};

// The options, with their help; --help and --version are answered by the parser itself.
void DescribeOptions(QCommandLineParser& parser) {
  // QCommandLineParser has no footer: the scenario grammar follows the description.
  parser.setApplicationDescription(
      QString("The operator window of BrindleIAP: downloads KVM system code, boot loader code or "
              "a software configuration block into a Brindle device through its USB HID "
              "interface.\n\n") +
      QString::fromStdString(brindle::service::SimulationHelp("--station")).trimmed());
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addOption(QCommandLineOption(
      kStation,
      "Open the station window instead: a production line that flashes each matching device "
      "as it is plugged in, one row per device, with passed, failed and stopped counts. With "
      "--simulate, SCENARIO may also take devices=N, replug=MS and K:ITEM (see above)."));
  parser.addOption(QCommandLineOption(
      kSimulate,
      "Use the built-in virtual device instead of the machine's HID devices. --simulate alone "
      "is a well-behaved device; --simulate=SCENARIO picks its faults (see Scenarios above).",
      "SCENARIO"));
  for (const char* hidden : {"demo", "grab"}) {
    QCommandLineOption option(hidden, QString(), "FILE");
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
}

// QCommandLineParser has no option with an optional value: a --simulate that is last or
// followed by another option gets an empty value, which means a well-behaved device.
QStringList WithSimulateValue(QStringList arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const bool value_follows = i + 1 < arguments.size() && !arguments[i + 1].startsWith('-');
    if (arguments[i] == "--simulate" && !value_follows) arguments[i] = "--simulate=";
  }
  return arguments;
}

QStringList ArgumentsOf(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

bool AsksForHelpOrVersion(const QStringList& arguments) {
  for (const QString& argument : arguments.mid(1)) {
    if (argument == "-h" || argument == "-?" || argument == "--help" || argument == "--help-all" ||
        argument == "-v" || argument == "--version")
      return true;
  }
  return false;
}

std::optional<Options> ParseOptions(QCommandLineParser& parser, const QStringList& arguments) {
  if (!parser.parse(WithSimulateValue(arguments))) {
    std::fprintf(stderr, "brindleiap: %s\n", qPrintable(parser.errorText()));
    return std::nullopt;
  }
  if (!parser.positionalArguments().isEmpty()) return std::nullopt;
  Options options;
  options.station = parser.isSet(kStation);
  if (parser.isSet(kSimulate)) options.simulate = parser.value(kSimulate).toStdString();
  options.demo_file = parser.value("demo");
  options.grab_file = parser.value("grab");
  return options;
}

void RunDemo(CBrindleIAPDlg& window, const QString& grab_file) {
  QObject::connect(&window, &CBrindleIAPDlg::DownloadEnded, &window, [&window, grab_file] {
    if (grab_file.isEmpty()) return;
    QTimer::singleShot(300, &window, [&window, grab_file] {
      if (!window.grab().save(grab_file)) std::fprintf(stderr, "cannot write the grab\n");
      window.close();
    });
  });
  QTimer::singleShot(300, &window, [&window] {
    for (const char* id : {"ctl1038", "ctl1002", "ctl1001"})
      window.findChild<QPushButton*>(id)->click();
  });
}

// --demo=FILE: loads FILE and starts a line of the simulated devices, one job each; with
// --grab=PNG, saves the window once they have ended, and closes.
void RunStationDemo(StationWindow& window, const Options& options, std::size_t devices) {
  QObject::connect(&window, &StationWindow::LineEnded, &window, [&window, options] {
    if (options.grab_file.isEmpty()) return;
    QTimer::singleShot(300, &window, [&window, file = options.grab_file] {
      if (!window.grab().save(file)) std::fprintf(stderr, "cannot write the grab\n");
      window.close();
    });
  });
  QTimer::singleShot(300, &window, [&window, options, devices] {
    window.findChild<QSpinBox*>("count")->setValue(static_cast<int>(devices));
    if (window.LoadImage(QFileInfo(options.demo_file).absoluteFilePath()))
      window.findChild<QPushButton*>("startStop")->click();
  });
}

int RunStation(const Options& options) {
  std::string error;
  std::size_t devices = 0;
  auto inventory = brindle::service::MakeStationInventory(options.simulate, &devices, &error);
  if (!inventory) {
    std::fprintf(stderr, "brindleiap: %s\n", error.c_str());
    return 2;
  }
  StationServices services;
  services.make_inventory = std::move(*inventory);
  // Virtual devices leave the history alone.
  if (!options.simulate) {
    services.make_recorder = [](std::function<void(const std::string&)> warn) {
      return brindle::service::WindowHistoryRecorder(std::move(warn));
    };
  }
  StationWindow window(std::move(services));
  if (!options.demo_file.isEmpty()) RunStationDemo(window, options, devices);
  window.show();
  CBrindleIAPApp::exec();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  brindle::platform::OpenClosedStandardStreams();
  QCommandLineParser parser;
  DescribeOptions(parser);
  if (AsksForHelpOrVersion(ArgumentsOf(argc, argv))) {
    // Answered without a display: a core application is all the parser needs.
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName("brindleiap");
    QCoreApplication::setApplicationVersion(brindle::kVersion);
    parser.process(WithSimulateValue(QCoreApplication::arguments()));
    return 0;
  }
  if (!CBrindleIAPApp::PlatformAvailable()) {
    std::fputs("Windows initialization failed.\n", stderr);
    std::fputs("brindleiap: no display found: neither DISPLAY nor WAYLAND_DISPLAY is set\n",
               stderr);
    return 1;
  }
  CBrindleIAPApp app(argc, argv);
  const std::optional<Options> options = ParseOptions(parser, CBrindleIAPApp::arguments());
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options->station) return RunStation(*options);
  std::string error;
  DeviceNotices notices;
  const std::unique_ptr<brindle::DeviceFinder> finder =
      brindle::service::MakeWindowFinder(options->simulate, notices.Sink(), &error);
  if (!finder) {
    std::fprintf(stderr, "brindleiap: %s\n", error.c_str());
    return 2;
  }

  DialogServices services;
  services.history = brindle::service::WindowHistory::ForWindow(options->simulate.has_value());
  if (!options->demo_file.isEmpty()) {
    QString file = QFileInfo(options->demo_file).absoluteFilePath();
    services.choose_file = [file](QWidget*, const QString&, const QString&) { return file; };
  }
  CBrindleIAPDlg window(*finder, std::move(services));
  notices.Attach(&window);
  const auto detach = qScopeGuard([&notices] { notices.Attach(nullptr); });
  if (!options->demo_file.isEmpty()) RunDemo(window, options->grab_file);
  return app.RunMainWindow(window);
}
