// The station window: the production line for an operator. The image and the settings on
// top, Start/Stop, the counters, and one row per device as it is plugged in. The line, its
// bookkeeping and its records are the command line's station (brindle::line::ProductionLine); this
// window only collects the choices and renders the line's events.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/image_choices.h"
#include "line/line_events.h"
#include "service/run_preparation.h"
#include "ui/file_chooser.h"
#include "ui/station_tones.h"
#include "ui/stop_question.h"

class GuiCallQueue;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;
class StationRowsModel;

// What the station window uses from its surroundings; tests replace each of them.
struct StationServices {
  brindle::service::InventoryFactory make_inventory;  // default: the machine's hidraw interfaces
  FileChooser choose_image;                           // default: the platform's file dialog
  // The traceability log to append to; empty when cancelled. Default: a save dialog.
  std::function<QString(QWidget* owner)> choose_log;
  std::shared_ptr<TonePlayer> tones;  // default: PulseTonePlayer
  StopQuestion confirm_stop;          // default: MessageBoxStationStopQuestion()
  // Before a new line clears the counts of the last one; default: MessageBoxRestartQuestion().
  StopQuestion confirm_restart;
  // A second press of Start/Stop within this is the same press: a double click, a key that
  // bounced. Tests that press on purpose set it to 0.
  std::chrono::milliseconds double_press_gap{500};
  // The history every finished download goes into, made once with the window's way of
  // warning (callable from any thread); empty: no history.
  std::function<std::unique_ptr<brindle::records::RecordKeeper>(
      std::function<void(const std::string&)> warn)>
      make_recorder;
};

class StationWindow : public QWidget {
  Q_OBJECT

 public:
  // Where the Start/Stop button stands, in the command line's stages.
  enum class Stage {
    Idle,      // no line: Start
    Taking,    // devices are taken as they come: Stop
    Draining,  // no new devices, running jobs finish: Stop now (asks first)
    Stopping,  // the running jobs are being stopped
  };

  explicit StationWindow(StationServices services, QWidget* parent = nullptr);
  ~StationWindow() override;

  Stage stage() const { return stage_; }
  const brindle::line::Tally& tally() const { return tally_; }
  const StationRowsModel& rows() const { return *rows_; }

  // Loads the image as Load does, without the file question.
  bool LoadImage(const QString& path);

 signals:
  // The line has ended and the window is back at Start.
  void LineEnded();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class WindowSide;
  struct Run;

  void CreateControls();
  void OnLoad();
  void OnChooseLog();
  void OnStartStop();
  void OnClear();
  void Start();
  // Asks before the running jobs are cut short; true when they may be.
  // True when the operator wants the running jobs stopped; the line may have ended meanwhile.
  bool AskToStopJobs();
  bool AskToRestart();
  void CloseOpenQuestion();
  void OnLineEnded();
  void SetStage(Stage stage);
  void ShowImage();
  void ShowCounts();
  void ShowNotice(const QString& text, bool problem);
  std::function<void(const std::string&)> HistoryWarning();
  const brindle::ImageChoice& Choice() const;

  StationServices services_;
  std::shared_ptr<GuiCallQueue> calls_;
  StationTones tones_;
  std::unique_ptr<WindowSide> window_side_;

  QPushButton* load_button_ = nullptr;
  QLabel* image_label_ = nullptr;
  QLineEdit* vid_edit_ = nullptr;
  QLineEdit* pid_edit_ = nullptr;
  QComboBox* type_combo_ = nullptr;
  QDoubleSpinBox* rearm_spin_ = nullptr;
  QSpinBox* count_spin_ = nullptr;
  QLineEdit* log_edit_ = nullptr;
  QPushButton* log_button_ = nullptr;
  QLineEdit* operator_edit_ = nullptr;
  QLineEdit* work_order_edit_ = nullptr;
  QPushButton* start_button_ = nullptr;
  QPushButton* clear_button_ = nullptr;
  QLabel* waiting_label_ = nullptr;  // what an idle line waits for; a lot's summary
  QString lot_summary_;
  QLabel* counts_label_ = nullptr;
  QLabel* notice_label_ = nullptr;
  QTableView* table_ = nullptr;
  StationRowsModel* rows_ = nullptr;

  std::string image_file_;
  std::optional<brindle::line::ImageFacts> image_;  // as loaded last
  // Outlives every line: their jobs hand it their records.
  std::unique_ptr<brindle::records::RecordKeeper> recorder_;
  std::unique_ptr<Run> run_;
  Stage stage_ = Stage::Idle;
  brindle::line::Tally tally_;
  QElapsedTimer since_start_;
  QTimer tick_;
  bool close_when_ended_ = false;
  bool asking_ = false;       // a question is open
  QElapsedTimer last_press_;  // of Start/Stop
};
