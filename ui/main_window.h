// The operator window: device IDs, image choice, connection, download and its commentary.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/device_connection.h"
#include "engine/download_session.h"
#include "engine/window_states.h"
#include "ui/download_runner.h"
#include "ui/elapsed_clock.h"
#include "ui/file_chooser.h"
#include "ui/stop_question.h"
#include "ui/tone_player.h"

class QAction;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class GuiCallQueue;

// What the window uses from its surroundings; tests replace each of them.
namespace brindle::service {
class WindowHistory;
}

struct DialogServices {
  FileChooser choose_file;                // default: the platform's file dialog
  std::shared_ptr<TonePlayer> tones;      // default: PulseTonePlayer
  std::filesystem::path setup_directory;  // default: LastFileMemory::DefaultDirectory()
  ElapsedClock::TimeSource time_source;   // default: local time
  StopQuestion confirm_stop;              // default: MessageBoxStopQuestion()
  SendQuestion confirm_send;              // default: MessageBoxSendQuestion()
  std::shared_ptr<brindle::service::WindowHistory>
      history;  // default: none, downloads are not recorded
};

class CBrindleIAPDlg : public QDialog, private DownloadView {
  Q_OBJECT

 public:
  explicit CBrindleIAPDlg(brindle::DeviceFinder& finder, DialogServices services = {},
                          QWidget* parent = nullptr);
  ~CBrindleIAPDlg() override;

  std::uint32_t vendor_id() const { return vendor_id_; }
  std::uint32_t product_id() const { return product_id_; }
  bool connected() const { return session_.connected(); }
  bool download_running() const { return runner_.running(); }
  // The path as the operator reads it (a name that is no valid text reads approximately).
  const QString& image_path() const { return image_path_; }
  // The chosen image's path as the file system names it; none while no file was chosen.
  const std::optional<std::string>& image_file() const { return image_file_; }
  const DialogServices& services() const { return services_; }

  // The Status pane's sink: the text lands at the cursor, replacing a selection.
  void AppendStatus(std::string_view text);

 signals:
  // The worker has ended and the controls are back; `passed` is the job's answer.
  void DownloadEnded(bool passed);

 public slots:
  void ShowAbout();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void done(int result) override;

 private:
  enum class Result { Pending, Pass, Fail };
  // What the operator said to a command that would cut a running job short.
  enum class StopAnswer { NothingToStop, Stop, Keep };
  void CreateControls();
  void SetUpWindow();

  void OnConnect();
  void Disconnect();
  void OnLoadFile();
  void OnDownload();
  void OnVendorIdChanged(const QString& text);
  void OnProductIdChanged(const QString& text);
  void OnDeviceRemoved();

  // DownloadView, on the window's thread.
  void ShowProgressRange(std::int64_t upper) override;
  void ShowProgressPosition(std::int64_t position) override;
  void ShowJobResult(bool passed) override;
  void OnWorkerEnded(bool passed) override;
  void FinishDownload(bool passed);

  // The one place that enables and disables the controls: the row of `moment`.
  void ApplyState(brindle::window_states::Moment moment);

  // A job still writing through the open link, which closing that link would cut short.
  bool JobWritingToLink() const;
  // Asks first when the command about to run would cut such a job short.
  StopAnswer AskBeforeStopping();
  void CloseOpenQuestion();
  // Whether the chosen file may go out: true when it looks right, or the operator says so.
  bool AskBeforeSending();
  // Stops the job when the operator said so, then lets go of the link.
  void StopAndRelease(StopAnswer answer);
  // Lets a running worker end while still serving its posts to the window.
  void WaitForWorker();
  void StartWorker();
  void ShowResult(Result result);
  void ClearStatus();

  DialogServices services_;

  // Controls, named by their template IDs.
  QLineEdit* path_edit_ = nullptr;          // 1015
  QPushButton* load_button_ = nullptr;      // 1002
  QPushButton* download_button_ = nullptr;  // 1001
  QProgressBar* progress_ = nullptr;        // 1000
  QLabel* time_cost_ = nullptr;             // 1017
  QPlainTextEdit* status_ = nullptr;        // 1008
  QLabel* pass_icon_ = nullptr;             // 1010
  QLabel* fail_icon_ = nullptr;             // 1011
  QLabel* pending_icon_ = nullptr;          // 1012
  QLabel* result_ = nullptr;                // 1025
  QButtonGroup* image_choice_ = nullptr;    // 1034, 1035, 1036
  QPushButton* connect_button_ = nullptr;   // 1038
  QLineEdit* vid_edit_ = nullptr;           // 1041
  QLineEdit* pid_edit_ = nullptr;           // 1042
  QAction* about_action_ = nullptr;

  QString image_path_;
  // Kept byte for byte apart from the text shown: a name that is no valid text must still
  // open and be remembered as it is.
  std::optional<std::string> image_file_;
  std::uint32_t vendor_id_ = 0x7A3E;
  std::uint32_t product_id_ = 0x5C21;
  // Written on the window's thread when the choice changes, read by the job before every
  // handshake attempt.
  std::shared_ptr<std::atomic<int>> radio_index_;
  ElapsedClock clock_;
  int progress_shift_ = 0;  // the bar's int range holds the job's 64-bit range shifted down

  std::shared_ptr<GuiCallQueue> calls_;
  std::shared_ptr<CoalescedProgress> progress_sink_;
  std::unique_ptr<WindowStatusLog> log_;
  // Declared after the log it writes to; ends before it.
  brindle::DownloadSession session_;
  DownloadRunner runner_;
  bool closing_ = false;
  bool asking_ = false;  // the stop question is open
};
