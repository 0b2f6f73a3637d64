// The window's cost on a download: the offscreen window and the command line each take a
// 64 MiB image into the built-in virtual device; each figure is its 64 MiB time minus its
// 1 KiB time (the median of several runs), which leaves out start-up and set-up. Fails when
// the window takes more than 1.2 times the command line.
//
//   window_vs_cli [PATH_TO_BRINDLEIAP_CLI] [RUNS]
//
// Without a path, the command line built beside this program is used.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "simulator/virtual_link.h"
#include "ui/main_window.h"

namespace {

constexpr qint64 kLargeImage = 64LL * 1024 * 1024;
constexpr qint64 kSmallImage = 1024;
constexpr double kMaxRatio = 1.2;

class SilentTones final : public TonePlayer {
 public:
  bool Play(std::span<const Tone>) override { return true; }
};

bool WriteImage(const QString& path, qint64 size) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  QByteArray chunk(qsizetype{1024} * 1024, '\0');
  for (int i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + i / 251);
  for (qint64 left = size; left > 0; left -= chunk.size()) {
    if (file.write(chunk.constData(), std::min<qint64>(left, chunk.size())) < 0) return false;
  }
  return true;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds of the median of `runs` calls of `once`, or none when one of them failed.
std::optional<double> MedianSeconds(int runs, const std::function<std::optional<double>()>& once) {
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const std::optional<double> taken = once();
    if (!taken) return std::nullopt;
    seconds.push_back(*taken);
  }
  return Median(seconds);
}

// The window, driven through its buttons as the operator would: Connect, Download, and
// Disconnect once the job has ended. Times Download to the end of the job.
class WindowDriver {
 public:
  WindowDriver(const QString& setup_dir, const QString& image)
      : finder_(brindle::Scenario{},
                brindle::ModelOptions{.keep_image = false, .record_reports = false}),
        image_(image) {
    DialogServices services;
    services.choose_file = [this](QWidget*, const QString&, const QString&) { return image_; };
    services.tones = std::make_shared<SilentTones>();
    services.setup_directory = setup_dir.toStdString();
    services.confirm_stop = [](QWidget*) { return true; };
    window_ = std::make_unique<CBrindleIAPDlg>(finder_, std::move(services));
    window_->show();
  }

  std::optional<double> Download(const QString& image) {
    image_ = image;
    Button(1002)->click();
    Button(1038)->click();
    if (!window_->connected()) return std::nullopt;
    QSignalSpy ended(window_.get(), &CBrindleIAPDlg::DownloadEnded);
    QElapsedTimer timer;
    timer.start();
    Button(1001)->click();
    if (!ended.wait(600000) || !ended.at(0).at(0).toBool()) return std::nullopt;
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    Button(1038)->click();
    return seconds;
  }

 private:
  QAbstractButton* Button(int id) const {
    return window_->findChild<QAbstractButton*>(QString("ctl%1").arg(id));
  }

  brindle::VirtualDeviceFinder finder_;
  std::unique_ptr<CBrindleIAPDlg> window_;
  QString image_;
};

std::optional<double> CommandLineDownload(const QString& cli, const QString& image) {
  QProcess process;
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  QElapsedTimer timer;
  timer.start();
  process.start(cli, {"download", "--simulate", image});
  if (!process.waitForFinished(600000)) return std::nullopt;
  const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString cli =
      argc > 1
          ? QString::fromLocal8Bit(argv[1])
          : QDir(QCoreApplication::applicationDirPath()).absoluteFilePath("../cli/brindleiap-cli");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!QFile::exists(cli)) {
    std::fprintf(stderr, "no command line at %s; pass its path\n", qPrintable(cli));
    return 2;
  }
  QTemporaryDir dir;
  const QString large = dir.filePath("large.bin");
  const QString small = dir.filePath("small.bin");
  if (!dir.isValid() || !WriteImage(large, kLargeImage) || !WriteImage(small, kSmallImage)) {
    std::fprintf(stderr, "cannot write the images\n");
    return 2;
  }

  WindowDriver window(dir.path(), small);
  const auto window_large = MedianSeconds(runs, [&] { return window.Download(large); });
  const auto window_small = MedianSeconds(runs, [&] { return window.Download(small); });
  const auto cli_large = MedianSeconds(runs, [&] { return CommandLineDownload(cli, large); });
  const auto cli_small = MedianSeconds(runs, [&] { return CommandLineDownload(cli, small); });
  if (!window_large || !window_small || !cli_large || !cli_small) {
    std::fprintf(stderr, "a download failed\n");
    return 2;
  }

  const double window_cost = *window_large - *window_small;
  const double cli_cost = *cli_large - *cli_small;
  const double ratio = window_cost / std::max(cli_cost, 1e-6);
  std::printf("median of %d runs, 64 MiB minus 1 KiB\n", runs);
  std::printf("window:       %.3f s (64 MiB %.3f s, 1 KiB %.3f s)\n", window_cost, *window_large,
              *window_small);
  std::printf("command line: %.3f s (64 MiB %.3f s, 1 KiB %.3f s)\n", cli_cost, *cli_large,
              *cli_small);
  std::printf("ratio:        %.2f (at most %.1f)\n", ratio, kMaxRatio);
  return ratio <= kMaxRatio ? 0 : 1;
}
