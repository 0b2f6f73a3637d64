// A main window wired to test doubles: answered file and stop questions, recorded tones, a
// setup directory of its own and a virtual device.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/window_history.h"
#include "simulator/virtual_link.h"
#include "ui/main_window.h"

namespace brindle::testing {

class RecordingTonePlayer final : public TonePlayer {
 public:
  bool Play(std::span<const Tone> tones) override {
    std::lock_guard lock(mutex_);
    played_.emplace_back(tones.begin(), tones.end());
    return true;
  }
  std::vector<std::vector<Tone>> played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<Tone>> played_;
};

inline QByteArray Pattern(int size) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

struct FileQuestion {
  QString filter;
  QString default_suffix;
};

class WindowTest : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // A window on a virtual device playing `scenario`.
  void Open(const std::string& scenario = "") {
    std::string error;
    auto parsed = Scenario::Parse(scenario, &error);
    ASSERT_TRUE(parsed) << error;
    finder_ = std::make_unique<VirtualDeviceFinder>(*parsed);
    DialogServices services;
    services.choose_file = [this](QWidget*, const QString& filter, const QString& suffix) {
      questions_.push_back({filter, suffix});
      return answer_;
    };
    services.confirm_stop = [this](QWidget* owner) {
      stop_question_owners_.push_back(owner);
      return answer_stop_();
    };
    services.confirm_send = [this](QWidget*, const QString& question) {
      send_questions_.push_back(question);
      return answer_send_;
    };
    services.tones = tones_;
    services.setup_directory = SetupDirectory();
    services.history = history_;
    window_ = std::make_unique<CBrindleIAPDlg>(*finder_, std::move(services));
  }

  // Shows the window as the operator sees it, with the input focus in it.
  void Show() {
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }

  std::filesystem::path SetupDirectory() const { return dir_.path().toStdString(); }

  template <class T = QWidget>
  T* Control(int id) const {
    T* control = window_->findChild<T*>(QString("ctl%1").arg(id));
    EXPECT_NE(control, nullptr) << "no control " << id;
    return control;
  }
  void Click(int id) { Control<QAbstractButton>(id)->click(); }

  // The pane's text with its line ends as the job wrote them.
  std::string Pane() const {
    return Control<QPlainTextEdit>(1008)->toPlainText().replace("\n", "\r\n").toStdString();
  }

  bool ResultShows(int icon_id) const {
    return Control<QLabel>(1025)->pixmap().toImage() ==
           Control<QLabel>(icon_id)->pixmap().toImage();
  }

  // Chooses `path` through the folder button, as the operator would.
  void ChooseFile(const QString& path) {
    answer_ = path;
    Click(1002);
  }

  // Runs the window's thread until the worker has ended; false if it never does.
  bool AwaitDownloadEnd(bool* passed = nullptr) {
    QSignalSpy ended(window_.get(), &CBrindleIAPDlg::DownloadEnded);
    if (!ended.wait(60000)) return false;
    if (passed != nullptr) *passed = ended.at(0).at(0).toBool();
    return true;
  }

  // Serves the window's thread until the pane shows `text`.
  bool AwaitPane(const std::string& text) {
    return QTest::qWaitFor([&] { return Pane().find(text) != std::string::npos; }, 60000);
  }

  // Connects and starts a download of 500 blocks at 1 ms a report; returns once it is sending.
  // The job never waits for the window's thread, so it is long enough (a second or more) to
  // be still sending when the test's next step comes.
  void StartLongDownload() {
    Open("latency=1");
    Click(1038);
    ChooseFile(WriteFile("long.bin", Pattern(500 * 1024)));
    Click(1001);
    ASSERT_TRUE(AwaitPane("Start Runtime Transferring...\r\n"));
  }

  std::shared_ptr<VirtualDeviceConnection> Device() const { return finder_->last_connection(); }

  QString WriteFile(const QString& name, const QByteArray& bytes) const {
    QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }

  QTemporaryDir dir_;
  std::unique_ptr<VirtualDeviceFinder> finder_;
  std::shared_ptr<RecordingTonePlayer> tones_ = std::make_shared<RecordingTonePlayer>();
  std::vector<FileQuestion> questions_;
  QString answer_;
  std::vector<QWidget*> stop_question_owners_;
  std::function<bool()> answer_stop_ = [] { return true; };
  std::vector<QString> send_questions_;
  bool answer_send_ = true;  // a file that looks wrong is sent, as without the question
  std::shared_ptr<brindle::service::WindowHistory> history_;  // none unless a test keeps one
  std::unique_ptr<CBrindleIAPDlg> window_;
};

}  // namespace brindle::testing
