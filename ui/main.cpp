// brindleiap: the operator window.
//   brindleiap                      the device is searched among the machine's HID devices
//   brindleiap --simulate[=SCENARIO] a virtual device in the process answers instead
// Hidden, for demonstrations and screenshots: --demo=FILE connects and downloads FILE at
// once; --grab=PNG then saves the window to PNG when the download has ended, and closes.
#include <QFileInfo>
#include <QPixmap>
#include <QPushButton>
#include <QScopeGuard>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "device/hid_device_finder.h"
#include "device/virtual_link.h"
#include "ui/app.h"
#include "ui/device_notices.h"

namespace {

constexpr const char* kUsage = "usage: brindleiap [--simulate[=SCENARIO]]\n";

struct Options {
  std::optional<std::string> simulate;  // the scenario when simulating
  QString demo_file;
  QString grab_file;
};

// The one place that decides where devices come from.
std::unique_ptr<brindle::DeviceFinder> MakeFinder(const Options& options,
                                                  const DeviceNotices& notices,
                                                  std::string* error) {
  if (!options.simulate) {
    return std::make_unique<brindle::CHidDeviceFinder>(
        brindle::HidDeviceFinderOptions{.only_node = {}, .diagnostics = notices.Sink()});
  }
  const std::optional<brindle::Scenario> scenario =
      brindle::Scenario::Parse(*options.simulate, error);
  if (!scenario) return nullptr;
  return std::make_unique<brindle::VirtualDeviceFinder>(*scenario);
}

std::optional<Options> ParseOptions(const QStringList& arguments) {
  Options options;
  for (const QString& argument : arguments.mid(1)) {
    if (argument == "--simulate") {
      options.simulate = std::string();
    } else if (argument.startsWith("--simulate=")) {
      options.simulate = argument.mid(11).toStdString();
    } else if (argument.startsWith("--demo=")) {
      options.demo_file = argument.mid(7);
    } else if (argument.startsWith("--grab=")) {
      options.grab_file = argument.mid(7);
    } else {
      return std::nullopt;
    }
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (!CBrindleIAPApp::PlatformAvailable()) {
    std::fputs("Windows initialization failed.\n", stderr);
    return 1;
  }
  CBrindleIAPApp app(argc, argv);
  const std::optional<Options> options = ParseOptions(CBrindleIAPApp::arguments());
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  DeviceNotices notices;
  const std::unique_ptr<brindle::DeviceFinder> finder = MakeFinder(*options, notices, &error);
  if (!finder) {
    std::fprintf(stderr, "brindleiap: %s\n", error.c_str());
    return 2;
  }

  DialogServices services;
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
