// The station window against a simulated line, offscreen: rows as devices come, their
// progress and results, the counters, Stop and its question, removals and re-plugs, busy
// devices, the keyboard and the size; and the station's tones.
#include "ui/station_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCryptographicHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "simulator/simulated_line.h"
#include "tests/ui/window_fixture.h"
#include "ui/station_rows.h"

namespace brindle::testing {
namespace {

using line::StationRow;
using State = StationWindow::Stage;

// Every device of the line but those named is the simulated one; those are held by another
// program, as the one-writer lock would find them.
class BusyInventory final : public DeviceInventory {
 public:
  // Takes over the wrapped inventory and passes the other calls straight to it; just the choice of
  // finder differs for the device whose serial equals `busy_serial`.
  BusyInventory(std::unique_ptr<DeviceInventory> inner, std::string busy_serial)
      : inner_(std::move(inner)), busy_serial_(std::move(busy_serial)) {}
  std::vector<InventoryDevice> List(std::uint32_t vendor_id, std::uint32_t product_id) override {
    // The held device stays in the list, so the line sees it plugged in and learns that it is busy
    // when it tries to open it.
    return inner_->List(vendor_id, product_id);
  }
  std::unique_ptr<DeviceFinder> FinderFor(const InventoryDevice& device) override {
    if (device.serial == busy_serial_) return std::make_unique<HeldFinder>();
    return inner_->FinderFor(device);
  }
  bool WaitForArrival(std::chrono::milliseconds timeout) override {
    return inner_->WaitForArrival(timeout);
  }
  bool WaitForChange(std::chrono::milliseconds timeout) override {
    return inner_->WaitForChange(timeout);
  }

 private:
  class HeldFinder final : public DeviceFinder {
   public:
    // A null connection alone would not say why the device could not be opened; `LastFindWasBusy`
    // marks it as held by someone else.
    std::shared_ptr<DeviceConnection> Find(std::uint32_t, std::uint32_t, StatusLog&) override {
      return nullptr;
    }
    bool LastFindWasBusy() const override { return true; }
  };
  std::unique_ptr<DeviceInventory> inner_;
  std::string busy_serial_;
};

// `Open` copies the recorder factory, the stop question and the double-press gap into the window's
// services, so a test sets these before it calls `Open`. `answer_` is read when a question is
// asked and may change at any time between presses.
class StationTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on without a directory
  // for its image.
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  // A window on the simulated line `text`, with an image of `blocks` KiB loaded.
  void Open(const std::string& text, int blocks = 8, const std::string& busy_serial = "") {
    std::string error;
    auto scenarios = ParseSimulatedLine(text, true, &error);
    ASSERT_TRUE(scenarios) << error;
    StationServices services;
    service::InventoryFactory simulated =
        service::SimulatedRunInventory(*scenarios, kSimulatedStationApart);
    // The window keeps this factory after `Open` has returned, so the line and the serial are
    // captured by value, not by reference.
    services.make_inventory = [simulated, busy_serial](const line::LoadedImage& image,
                                                       bool configuration,
                                                       const DiagnosticSink& sink) {
      service::RunInventory inventory = simulated(image, configuration, sink);
      if (!busy_serial.empty())
        inventory.devices =
            std::make_unique<BusyInventory>(std::move(inventory.devices), busy_serial);
      return inventory;
    };
    services.tones = tones_;
    // Stands in for the dialog: it counts the question and gives the answer the test has set by
    // then, which is why it captures the fixture and not a value.
    services.confirm_stop = [this](QWidget*) {
      ++questions_;
      return answer_;
    };
    services.confirm_restart = [this](QWidget*) {
      ++restart_questions_;
      return answer_;
    };
    services.double_press_gap = double_press_gap_;
    services.choose_image = [](QWidget*, const QString&, const QString&) { return QString(); };
    // With a question of the test's own, `questions_` is no longer counted.
    if (confirm_stop_) services.confirm_stop = confirm_stop_;
    services.make_recorder = make_recorder_;
    window_ = std::make_unique<StationWindow>(std::move(services));
    QFile file(dir_.filePath("image.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Pattern(blocks * 1024));
    // Closing writes out what `QFile` still buffers, so that `LoadImage` reads the whole image.
    file.close();
    ASSERT_TRUE(window_->LoadImage(file.fileName()));
    // The spy listens before any test presses Start, so even a line that ends very quickly is
    // recorded.
    ended_ = std::make_unique<QSignalSpy>(window_.get(), &StationWindow::LineEnded);
  }

  // Keyboard focus belongs to the active window, so tests that send keys or look at the focused
  // widget call this first.
  void Show() {
    window_->show();
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }

  // The lookup goes by object name and type together; the default type is enough for setting focus
  // or sending keys.
  template <class T = QWidget>
  T* Control(const char* name) const {
    T* control = window_->findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
  }

  // With a count the line ends by itself after that many results, failures included; with 0 it
  // runs until it is stopped. It asserts that the line has started, so tests expecting a refused
  // or repeated press click the button themselves.
  void Start(int count, double rearm_seconds = 3) {
    Control<QSpinBox>("count")->setValue(count);
    Control<QDoubleSpinBox>("rearm")->setValue(rearm_seconds);
    Control<QPushButton>("startStop")->click();
    ASSERT_EQ(window_->stage(), State::Taking);
  }

  // `wait` looks for a new signal, so the spy is checked first: an end that came before this call
  // would otherwise be waited for in vain until the timeout.
  bool AwaitEnd() { return !ended_->isEmpty() || ended_->wait(60000); }

  // `qWaitFor` handles events between its checks, so the window goes on updating while the test
  // waits, and a condition that stays false gives up after 60 s.
  bool Await(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 60000); }

  const std::vector<StationRow>& Rows() const { return window_->rows().board().rows(); }
  // Reads the window's row model, where rows stand in the order the devices came. The table view
  // has a model of its own that puts failures first, so the two may number the same row
  // differently.
  QString Cell(int row, int column) const {
    return window_->rows().index(row, column).data().toString();
  }
  // Holds just while every expected row is in mid-transfer: one finished job or one that has sent
  // nothing makes it false. Tests that use it choose a latency and an image size that make this
  // moment last.
  bool AllRunningWithProgress(std::size_t count) const {
    if (Rows().size() != count) return false;
    for (const auto& row : Rows()) {
      if (row.finished() || row.bytes == 0) return false;
    }
    return true;
  }

  QTemporaryDir dir_;
  decltype(StationServices::make_recorder) make_recorder_;
  std::shared_ptr<RecordingTonePlayer> tones_ = std::make_shared<RecordingTonePlayer>();
  int questions_ = 0;
  int restart_questions_ = 0;
  bool answer_ = false;
  StopQuestion confirm_stop_;  // replaces the counting one when set
  // Zero lets tests press the button twice in a row and have both presses count.
  std::chrono::milliseconds double_press_gap_{0};
  // Members are destroyed in reverse order, so the spy goes before the window, and the window
  // before the answers and tones its services refer to.
  std::unique_ptr<StationWindow> window_;
  std::unique_ptr<QSignalSpy> ended_;
};

TEST_F(StationTest, RowsAppearWithProgressAndResults) {
  Open("devices=3,latency=2", 100);
  Start(3);
  // Progress shows while the jobs run, one row per device in the order they came.
  ASSERT_TRUE(Await([this] { return AllRunningWithProgress(3); }));
  EXPECT_EQ(Cell(0, StationRowsModel::kSerial), "SIM0001");
  EXPECT_EQ(Cell(2, StationRowsModel::kPort), "sim-3");
  EXPECT_FALSE(Cell(0, StationRowsModel::kStep).isEmpty());
  const int percent = window_->rows()
                          .index(0, StationRowsModel::kProgress)
                          .data(StationRowsModel::kPercentRole)
                          .toInt();
  EXPECT_LT(percent, 100);
  ASSERT_TRUE(AwaitEnd());
  ASSERT_EQ(Rows().size(), 3U);
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(Rows()[row].state, StationRow::State::Passed);
    // The count is of image bytes: 100 blocks of 1024 make 102400, the whole file.
    EXPECT_EQ(Rows()[row].bytes, 100 * 1024);
    EXPECT_EQ(Cell(row, StationRowsModel::kResult), "pass");
    EXPECT_FALSE(window_->rows()
                     .index(row, StationRowsModel::kResult)
                     .data(Qt::DecorationRole)
                     .value<QIcon>()
                     .isNull());
  }
  EXPECT_EQ(window_->stage(), State::Idle);
  EXPECT_EQ(Control<QPushButton>("startStop")->text(), "Start");
  // Pass tones only, at most one per result.
  const auto played = tones_->played();
  // The number of tones is not fixed, because results that arrive together may share one; three
  // passes give between one and three.
  ASSERT_FALSE(played.empty());
  EXPECT_LE(played.size(), 3U);
  for (const auto& tones : played)
    EXPECT_EQ(tones, std::vector<Tone>(kPassTones.begin(), kPassTones.end()));
}

TEST_F(StationTest, CountersAndYield) {
  // The second device alone fails, which is row 1 of the model.
  Open("devices=4,2:error-after=1");
  Start(4);
  ASSERT_TRUE(AwaitEnd());
  // The failed job counts towards the four as well, or the line would still be waiting for a
  // fourth pass. The yield is 3 of 3 + 1, so 75.0 %.
  EXPECT_EQ(window_->tally(), (line::Tally{.passed = 3, .failed = 1, .stopped = 0, .running = 0}));
  const QString counts = Control<QLabel>("counts")->text();
  EXPECT_TRUE(counts.contains("Passed <b>3</b>")) << counts.toStdString();
  EXPECT_TRUE(counts.contains("Failed <b>1</b>")) << counts.toStdString();
  EXPECT_TRUE(counts.contains("Yield <b>75.0 %</b>")) << counts.toStdString();
  ASSERT_EQ(Rows().size(), 4U);
  EXPECT_EQ(Cell(1, StationRowsModel::kResult), "fail");
  EXPECT_FALSE(Cell(1, StationRowsModel::kLastError).isEmpty());
  EXPECT_TRUE(Cell(0, StationRowsModel::kLastError).isEmpty());
}

// Keeps what the line hands over, and warns as a failing store would.
class CollectingRecorder final : public records::RecordKeeper {
 public:
  explicit CollectingRecorder(std::function<void(const std::string&)> warn)
      : warn_(std::move(warn)) {}
  // The lock lets records come in on one thread while the test reads them on another.
  void Keep(records::DownloadRecord record) override {
    std::lock_guard lock(mutex_);
    // One string per record, such as "SIM0001 pass " and then the first 12 hex digits of the
    // image's digest.
    records_.emplace_back(record.serial + " " + record.result + " " +
                          record.image_sha256.substr(0, 12));
    marks_.insert(record.operator_name + "|" + record.work_order + "|" + record.front_end);
    // Warns once, at the first record. The mutex is held during the call and is not recursive, so
    // the callback must not read this recorder.
    if (records_.size() == 1) warn_("the store is full");
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // "operator|work order|front end" of every record.
  std::set<std::string> marks() const {
    std::lock_guard lock(mutex_);
    return marks_;
  }

 private:
  std::function<void(const std::string&)> warn_;
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
  std::set<std::string> marks_;
};

TEST_F(StationTest, EveryFinishedDownloadGoesIntoTheHistoryAndItsWarningsShow) {
  // The window owns the recorder; this pointer just looks at it and is good for as long as the
  // window lives.
  CollectingRecorder* recorder = nullptr;
  make_recorder_ = [&recorder](std::function<void(const std::string&)> warn) {
    auto made = std::make_unique<CollectingRecorder>(std::move(warn));
    recorder = made.get();
    return std::unique_ptr<records::RecordKeeper>(std::move(made));
  };
  Open("devices=2,2:error-after=1");
  ASSERT_NE(recorder, nullptr);
  // The blanks around the name are there to be trimmed: the mark expected below has none.
  Control<QLineEdit>("operator")->setText(" A. Jensen ");
  Control<QLineEdit>("workOrder")->setText("WO-118");
  Start(2);
  ASSERT_TRUE(AwaitEnd());
  // The digest is worked out from the same pattern that `Open` writes for its default of 8 blocks,
  // and cut to the 12 digits the recorder keeps.
  const std::string digest = QCryptographicHash::hash(Pattern(8 * 1024), QCryptographicHash::Sha256)
                                 .toHex()
                                 .left(12)
                                 .toStdString();
  auto records = recorder->records();
  // Two jobs run side by side and may finish in either order; each string begins with its serial,
  // so sorting puts SIM0001 first.
  std::sort(records.begin(), records.end());
  ASSERT_EQ(records.size(), 2U);
  // The first 13 characters are the serial (7), a blank, the result (4) and a blank; the digest
  // starts at 13.
  EXPECT_EQ(records[0].substr(0, 13), "SIM0001 pass ");
  EXPECT_EQ(records[1].substr(0, 13), "SIM0002 fail ");
  EXPECT_EQ(records[0].substr(13), digest);
  EXPECT_EQ(records[1].substr(13), digest);
  // Equal marks fall together in the set, so a single element means both records carry the same
  // operator, work order and front end.
  EXPECT_EQ(recorder->marks(), std::set<std::string>{"A. Jensen|WO-118|brindleiap --station"});
  // The warning may reach the label after the line has ended, so it is waited for.
  ASSERT_TRUE(Await(
      [this] { return Control<QLabel>("notice")->text().contains("History: the store is full"); }));
}

TEST_F(StationTest, StopTakesNoNewDevicesAndStopNowAsksFirst) {
  // The large image keeps both jobs busy through all three presses; a job that ended in between
  // would change what the button does.
  Open("devices=2,latency=3", 400);
  Start(0);
  ASSERT_TRUE(Await([this] { return AllRunningWithProgress(2); }));
  auto* button = Control<QPushButton>("startStop");
  button->click();
  EXPECT_EQ(window_->stage(), State::Draining);
  EXPECT_EQ(button->text(), "Stop now");
  EXPECT_EQ(questions_, 0) << "the first Stop lets the jobs finish, without a question";
  answer_ = false;
  button->click();
  EXPECT_EQ(questions_, 1);
  EXPECT_EQ(window_->stage(), State::Draining) << "No keeps the jobs running";
  answer_ = true;
  button->click();
  EXPECT_EQ(questions_, 2);
  EXPECT_EQ(window_->stage(), State::Stopping);
  ASSERT_TRUE(AwaitEnd());
  ASSERT_EQ(Rows().size(), 2U);
  for (int row = 0; row < 2; ++row) EXPECT_EQ(Cell(row, StationRowsModel::kResult), "stopped");
  EXPECT_EQ(window_->tally(), (line::Tally{.passed = 0, .failed = 0, .stopped = 2, .running = 0}));
  // Stopped jobs count neither as passed nor as failed, which leaves the yield nothing to divide
  // by, so a dash is shown.
  EXPECT_TRUE(Control<QLabel>("counts")->text().contains("Yield <b>-</b>"));
  EXPECT_TRUE(tones_->played().empty()) << "a stop rings no tone";
}

// The jobs can end while the stop question is open. Answering Yes then must act on no line:
// before, the answer reached a run that was gone and the program crashed.
TEST_F(StationTest, AStopAnsweredAfterTheLineEndedActsOnNothing) {
  bool line_ended_first = false;
  confirm_stop_ = [this, &line_ended_first](QWidget*) {
    // Waiting inside the question handles events as an open dialog would, so the line ends while
    // the second press is still being dealt with.
    line_ended_first = Await([this] { return window_->stage() == State::Idle; });
    return true;
  };
  // Small enough for the job to finish during the question, yet slow enough to be caught running
  // before the first press.
  Open("devices=1,latency=2", 60);
  Start(1);
  ASSERT_TRUE(Await([this] { return AllRunningWithProgress(1); }));
  auto* button = Control<QPushButton>("startStop");
  button->click();  // Stop: the running job finishes
  ASSERT_EQ(window_->stage(), State::Draining);
  button->click();  // Stop now: asks, and the line ends meanwhile
  EXPECT_TRUE(line_ended_first);
  EXPECT_EQ(window_->stage(), State::Idle);
  EXPECT_EQ(window_->tally().passed, 1) << "the job ran to its end";
  window_->close();
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(StationTest, ADoublePressIsOnePress) {
  double_press_gap_ = std::chrono::milliseconds(500);
  Open("devices=1,latency=2", 60);
  auto* button = Control<QPushButton>("startStop");
  // Both presses are made directly, with nothing between them, so that the second falls within the
  // 500 ms gap. If it counted, the stage would be Draining.
  button->click();
  button->click();
  EXPECT_EQ(window_->stage(), State::Taking) << "the second press of a double click counts not";
  // 600 ms is past the gap of 500 ms, so the next press counts again.
  QTest::qWait(600);
  button->click();
  EXPECT_EQ(window_->stage(), State::Draining);
  ASSERT_TRUE(AwaitEnd());
}

TEST_F(StationTest, StartingOverAFinishedLinesCountsAsksFirst) {
  Open("devices=1");
  Start(1);
  ASSERT_TRUE(AwaitEnd());
  ASSERT_EQ(window_->tally().passed, 1);
  answer_ = false;
  // Pressed directly, since `Start` asserts that the line is running and a No leaves it idle.
  Control<QPushButton>("startStop")->click();
  EXPECT_EQ(restart_questions_, 1);
  EXPECT_EQ(window_->stage(), State::Idle) << "No keeps the counts";
  EXPECT_EQ(window_->tally().passed, 1);
  answer_ = true;
  Control<QPushButton>("startStop")->click();
  EXPECT_EQ(restart_questions_, 2);
  EXPECT_EQ(window_->stage(), State::Taking);
  // Read right after the press, before the new job can have finished: the old pass is gone from
  // the count.
  EXPECT_EQ(window_->tally().passed, 0);
  ASSERT_TRUE(AwaitEnd());
}

// What a line operator looks for: the failure at the top of the table, in colour; a line with
// nothing running says what it waits for; a counted run ends with the lot's sum.
TEST_F(StationTest, FailuresStandOutAndTheLineSaysWhereItStands) {
  Open("devices=3,3:error-after=1");
  // Lower-case digits are accepted too: `Start` asserts that the line gets going with them.
  Control<QLineEdit>("vid")->setText("7a3e");
  Start(3);
  ASSERT_TRUE(AwaitEnd());
  // The view's own model is asked here, since `Cell` would show the arrival order, in which the
  // failed board is third.
  auto* table = Control<QTableView>("rows");
  const QModelIndex top = table->model()->index(0, StationRowsModel::kResult);
  EXPECT_EQ(top.data().toString(), "fail") << "the failure is pinned first";
  EXPECT_TRUE(top.data(Qt::BackgroundRole).isValid());
  EXPECT_EQ(table->model()->index(1, StationRowsModel::kSerial).data().toString(), "SIM0001");
  EXPECT_EQ(table->model()->index(0, StationRowsModel::kStep).data().toString(),
            "failed - remove the board");
  // Two passes out of three results give 66.7 %.
  EXPECT_EQ(Control<QLabel>("waiting")->text(),
            "Lot done: 2 passed, 1 failed, 0 stopped; yield 66.7 %");
}

TEST_F(StationTest, AnIdleLineSaysWhatItWaitsFor) {
  Open("devices=1,latency=2", 40);
  Start(0);
  // One pass does not end a line without a count, so it goes on taking devices and has something
  // to wait for.
  ASSERT_TRUE(Await([this] { return window_->tally().passed == 1; }));
  EXPECT_EQ(Control<QLabel>("waiting")->text(), "Waiting for boards 7A3E:5C21");
  Control<QPushButton>("startStop")->click();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(Control<QLabel>("waiting")->text(), "") << "no lot without a count";
}

// A board plugged in again before the re-arm time has a row that says why it is not flashed.
TEST_F(StationTest, ABoardBackTooSoonSaysWhy) {
  Open("devices=1,replug=300");
  // The re-arm time of 30 s is far longer than the board stays away, so its return is too early to
  // be flashed.
  Start(0, 30);
  ASSERT_TRUE(Await(
      [this] { return Rows().size() == 1 && Rows()[0].state == StationRow::State::Rearming; }));
  EXPECT_EQ(Cell(0, StationRowsModel::kStep), "flashed; unplug for 30 s to flash again");
  // Still one pass: the returned board was not flashed a second time.
  EXPECT_EQ(window_->tally().passed, 1);
  Control<QPushButton>("startStop")->click();
  ASSERT_TRUE(AwaitEnd());
}

TEST_F(StationTest, StopWithNoJobRunningEndsTheLineWithoutAQuestion) {
  Open("devices=1");
  Start(0);
  // The pass shows that the job is over, so the press below finds nothing running and a single one
  // ends the line.
  ASSERT_TRUE(Await([this] { return window_->tally().passed == 1; }));
  Control<QPushButton>("startStop")->click();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(questions_, 0);
  EXPECT_EQ(window_->stage(), State::Idle);
}

TEST_F(StationTest, ARemovedDeviceFailsAloneAndKeepsItsRowUntilCleared) {
  Open("devices=3,2:remove-at=2,latency=1", 20);
  Start(3);
  ASSERT_TRUE(AwaitEnd());
  // The board pulled out during its job counts as failed, and the jobs on either side of it still
  // pass.
  EXPECT_EQ(window_->tally(), (line::Tally{.passed = 2, .failed = 1, .stopped = 0, .running = 0}));
  // The line looked once more after the failed job ended, and found the board gone.
  ASSERT_EQ(Rows().size(), 3U);
  EXPECT_EQ(Rows()[0].state, StationRow::State::Passed);
  EXPECT_EQ(Rows()[1].state, StationRow::State::Failed);
  EXPECT_TRUE(Rows()[1].gone);
  EXPECT_EQ(Rows()[2].state, StationRow::State::Passed);
  EXPECT_FALSE(Rows()[0].gone);
  // Clear drops the row of the board that is gone and keeps those still plugged in, so SIM0003
  // moves up from row 2 to row 1.
  Control<QPushButton>("clear")->click();
  ASSERT_EQ(Rows().size(), 2U);
  EXPECT_EQ(Cell(0, StationRowsModel::kSerial), "SIM0001");
  EXPECT_EQ(Cell(1, StationRowsModel::kSerial), "SIM0003");
}

TEST_F(StationTest, AReplugAfterTheRearmTimeIsFlashedAgain) {
  Open("devices=1,replug=300");
  // The board stays away longer than 0.1 s, so its return counts as a new plug-in, and one board
  // can fill a count of two.
  Start(2, 0.1);
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(window_->tally().passed, 2);
  // The first row went when the board was taken away; the second is its new plug-in.
  ASSERT_EQ(Rows().size(), 1U);
  EXPECT_EQ(Rows()[0].state, StationRow::State::Passed);
}

TEST_F(StationTest, ABusyDeviceIsShownBusyAndNotFlashed) {
  Open("devices=2", 8, "SIM0002");
  // No count is set, because the busy device yields no result and a count of two would not be
  // reached.
  Start(0);
  // Tried again while it is there, it stays busy: the line waits for it, it does not count it.
  ASSERT_TRUE(Await([this] {
    return window_->tally().passed == 1 && Rows().size() == 2 &&
           Cell(1, StationRowsModel::kResult) == "busy";
  }));
  Control<QPushButton>("startStop")->click();
  ASSERT_TRUE(AwaitEnd());
  ASSERT_EQ(Rows().size(), 2U);
  EXPECT_EQ(Cell(0, StationRowsModel::kResult), "pass");
  EXPECT_EQ(Cell(1, StationRowsModel::kResult), "busy");
  EXPECT_EQ(Cell(1, StationRowsModel::kStep), "held by another program");
  EXPECT_EQ(window_->tally(), (line::Tally{.passed = 1, .failed = 0, .stopped = 0, .running = 0}));
}

TEST_F(StationTest, ClosingWhileJobsRunAsksAsStopDoes) {
  Open("devices=1,latency=3", 400);
  Show();
  Start(0);
  ASSERT_TRUE(Await([this] { return AllRunningWithProgress(1); }));
  answer_ = false;
  window_->close();
  EXPECT_EQ(questions_, 1);
  EXPECT_TRUE(window_->isVisible());
  // A refused close leaves the line as it was: it does not even stop taking new devices, as the
  // first Stop would.
  EXPECT_EQ(window_->stage(), State::Taking);
  answer_ = true;
  window_->close();
  EXPECT_EQ(questions_, 2);
  ASSERT_TRUE(AwaitEnd());
  // The window may stay up until the stopped job has wound down, so its closing is waited for, not
  // expected at once.
  ASSERT_TRUE(Await([this] { return !window_->isVisible(); }));
  EXPECT_EQ(Rows()[0].state, StationRow::State::Stopped);
}

TEST_F(StationTest, SpaceStartsAndStopsExceptInATextField) {
  Open("devices=1,latency=3", 400);
  Show();
  auto* rows = Control<QTableView>("rows");
  rows->setFocus();
  QTest::keyClick(rows, Qt::Key_Space);
  EXPECT_EQ(window_->stage(), State::Taking);
  auto* log = Control<QLineEdit>("log");
  log->setEnabled(true);  // disabled while running; typed into all the same below
  log->setFocus();
  QTest::keyClick(log, Qt::Key_Space);
  // The blank lands in the text, which shows that the field got the key and the line did not.
  EXPECT_EQ(log->text(), " ");
  EXPECT_EQ(window_->stage(), State::Taking);
  rows->setFocus();
  QTest::keyClick(rows, Qt::Key_Space);
  // The exact stage depends on whether a job was under way at that moment, so just leaving Taking
  // is checked.
  EXPECT_NE(window_->stage(), State::Taking);
  // Yes ends a running job early, so the test need not sit through the large image.
  answer_ = true;
  window_->close();
  ASSERT_TRUE(AwaitEnd());
}

// A focused button is pressed by Space and by Return, as buttons are; only elsewhere does Space
// start and stop the line.
TEST_F(StationTest, SpaceAndReturnPressTheFocusedButton) {
  Open("devices=1,latency=3", 400);
  Show();
  // There are no rows to clear, so the button's `clicked` signal is what shows that it was
  // pressed.
  int cleared = 0;
  QObject::connect(Control<QPushButton>("clear"), &QPushButton::clicked, window_.get(),
                   [&cleared] { ++cleared; });
  Control("clear")->setFocus();
  QTest::keyClick(Control("clear"), Qt::Key_Space);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(window_->stage(), State::Idle) << "Space on another button starts nothing";
  QTest::keyClick(Control("clear"), Qt::Key_Return);
  EXPECT_EQ(cleared, 2);
  Control("startStop")->setFocus();
  QTest::keyClick(Control("startStop"), Qt::Key_Return);
  EXPECT_EQ(window_->stage(), State::Taking);
  answer_ = true;
  window_->close();
  ASSERT_TRUE(AwaitEnd());
}

TEST_F(StationTest, EveryMnemonicIsItsOwn) {
  Open("devices=1");
  std::map<QChar, QString> owners;
  const auto take = [&owners](const QString& text) {
    const auto at = text.indexOf('&');
    // Text without a mnemonic, or with the mark as its last character, claims no key.
    if (at < 0 || at + 1 >= text.size()) return;
    // Alt with a letter is the same shortcut in either case, so "&Start" and "&stop" would clash
    // on s.
    const QChar key = text.at(at + 1).toLower();
    EXPECT_FALSE(owners.contains(key))
        << text.toStdString() << " and " << owners[key].toStdString();
    owners[key] = text;
  };
  for (const auto* button : window_->findChildren<QAbstractButton*>()) take(button->text());
  for (const auto* label : window_->findChildren<QLabel*>()) {
    // Qt treats the mark in a label as a mnemonic just when the label has a buddy to pass the
    // focus to.
    if (label->buddy() != nullptr) take(label->text());
  }
  // Without a lower bound the test would also pass if no mnemonics were found.
  EXPECT_GE(owners.size(), 8U);
}

TEST_F(StationTest, TheTableIsOneTabStop) {
  Open("devices=3");
  // The table needs rows first: in a filled table Qt's default is for Tab to step from cell to
  // cell.
  Start(3);
  ASSERT_TRUE(AwaitEnd());
  Show();
  Control("rows")->setFocus();
  QTest::keyClick(Control("rows"), Qt::Key_Tab);
  EXPECT_NE(QApplication::focusWidget(), Control("rows")) << "Tab leaves the table at once";
}

TEST_F(StationTest, TabReachesEveryControl) {
  Open("devices=1");
  Show();
  Control("load")->setFocus();
  std::set<std::string> reached;
  // 30 steps leave room beyond the 13 names for other stops on the way. The set ignores repeats,
  // and the order is not checked.
  for (int i = 0; i < 30; ++i) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    reached.insert(focus->objectName().toStdString());
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  for (const char* name : {"load", "vid", "pid", "type", "rearm", "count", "log", "logFile",
                           "operator", "workOrder", "startStop", "clear", "rows"})
    EXPECT_TRUE(reached.contains(name)) << name;
}

TEST_F(StationTest, FitsTheScreenWithEightRowsInView) {
  Open("devices=1");
  const QSize minimum = window_->minimumSizeHint();
  EXPECT_LE(minimum.width(), 1366);
  // A panel and a title bar take their share of 768.
  EXPECT_LE(minimum.height(), 768 - 80);
  // Measured at its smallest, so eight rows fit at any larger size as well.
  window_->resize(minimum);
  Show();
  auto* rows = Control<QTableView>("rows");
  // No line has run and the table is empty, so the height of a row is taken from the header's
  // default.
  EXPECT_GE(rows->viewport()->height(), 8 * rows->verticalHeader()->defaultSectionSize());
}

// Holds the first tones until released, as a long tone would, and records what it played.
class GatedTonePlayer final : public TonePlayer {
 public:
  bool Play(std::span<const Tone> tones) override {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so a test can tell that a tone has started while it is still
    // sounding.
    played_.emplace_back(tones.begin(), tones.end());
    changed_.notify_all();
    // Waiting gives up the mutex, which lets `Open` and `WaitForPlays` in. Once open, the gate
    // stays open and later tones pass straight through.
    changed_.wait(lock, [this] { return open_; });
    return true;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::size_t WaitForPlays(std::size_t count) {
    std::unique_lock lock(mutex_);
    // After 10 s the count is returned as it stands, so a missing tone fails the caller's
    // assertion and does not hang the test.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return played_.size() >= count; });
    return played_.size();
  }
  std::vector<std::vector<Tone>> played() {
    std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::vector<Tone>> played_;
};

TEST(StationTones, ResultsArrivingTogetherRingOncePerKind) {
  auto player = std::make_shared<GatedTonePlayer>();
  {
    StationTones tones(player);
    tones.Ring(true);
    // Three passes and two failures pile up behind the first tone. They come down to one pass and
    // one fail, which makes three plays in all, not six.
    ASSERT_EQ(player->WaitForPlays(1), 1U);
    // While the first tone sounds, five results come in.
    for (bool passed : {true, false, true, false, true}) tones.Ring(passed);
    // Opened after all five results are in; sooner, some of them could ring on their own.
    player->Open();
    ASSERT_EQ(player->WaitForPlays(3), 3U);
  }
  const std::vector<Tone> pass(kPassTones.begin(), kPassTones.end());
  const std::vector<Tone> fail(kFailTones.begin(), kFailTones.end());
  // The whole list is compared, so an extra tone or a fail rung before the waiting pass would
  // show.
  EXPECT_EQ(player->played(), (std::vector<std::vector<Tone>>{pass, pass, fail}));
}

}  // namespace
}  // namespace brindle::testing
