/*
 * Runs the station window: it collects an image and the line settings, starts a production line on
 * its own thread and shows the line's events in a table, counts and notices. Start prepares the
 * run and puts it in run_; events come back through calls_ to WindowSide, and the posted
 * OnLineEnded destroys the run. OnStartStop and closeEvent move stage_ from Idle through Taking,
 * Draining and Stopping, and OnLineEnded returns it to Idle. Widgets, stage_ and tally_ are used
 * on the window's thread, so they need no lock; other threads go through the call queue.
 */
#include "ui/station_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/brindleiap_version.h"
#include "engine/hex_id.h"
#include "engine/image_checks.h"
#include "engine/image_choices.h"
#include "service/run_preparation.h"
#include "ui/gui_call_queue.h"
#include "ui/resources.h"
#include "ui/station_reporter.h"
#include "ui/station_rows.h"

namespace {

constexpr int kDefaultRearmSeconds = 3;

// Fills in only the services the caller left empty, so a caller can replace one of them, such as a
// question, and keep the defaults for the rest. make_recorder gets no default: without it the
// window has no history recorder.
StationServices WithDefaults(StationServices services) {
  if (!services.make_inventory)
    services.make_inventory = brindle::service::SystemRunInventory(true);
  if (!services.choose_image) services.choose_image = DialogFileChooser();
  if (!services.choose_log) {
    services.choose_log = [](QWidget* owner) {
      return QFileDialog::getSaveFileName(owner, "Traceability log", QString(),
                                          "JSON Lines (*.jsonl);;All files (*)", nullptr,
                                          QFileDialog::DontConfirmOverwrite);
    };
  }
  if (!services.tones) services.tones = std::make_shared<PulseTonePlayer>();
  if (!services.confirm_stop) services.confirm_stop = MessageBoxStationStopQuestion();
  if (!services.confirm_restart) services.confirm_restart = MessageBoxRestartQuestion();
  return services;
}

// The C locale keeps the figure the same whatever language the desktop is set to.
QString SizeText(std::uintmax_t bytes) {
  return QLocale::c().toString(static_cast<qulonglong>(bytes)) + " bytes";
}

}  // namespace

// The line's events, on the window's thread.
class StationWindow::WindowSide final : public brindle::line::ProductionReporter {
 public:
  explicit WindowSide(StationWindow& window) : window_(window) {}

  void Found(const brindle::InventoryDevice& device) override { window_.rows_->Found(device); }
  void Status(const brindle::InventoryDevice& device, std::string_view,
              const std::vector<std::string>& lines) override {
    // A row shows one step, so the latest line of the batch stands for it; back() needs the list
    // not to be empty.
    if (!lines.empty()) window_.rows_->Step(device, lines.back());
  }
  void Progress(const brindle::InventoryDevice& device, std::int64_t bytes,
                std::int64_t total) override {
    window_.rows_->Progress(device, bytes, total);
  }
  void Result(const brindle::line::DeviceOutcome& outcome) override {
    window_.rows_->Result(outcome);
    // A stop is the operator's own doing: no tone calls them to the bench.
    if (!outcome.stopped()) window_.tones_.Ring(outcome.passed());
  }
  void Counts(const brindle::line::Tally& tally) override {
    window_.tally_ = tally;
    window_.ShowCounts();
  }
  void Notice(std::string_view text) override {
    window_.ShowNotice(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), true);
  }
  void Busy(const brindle::InventoryDevice& device) override { window_.rows_->Busy(device); }
  void Rearming(const brindle::InventoryDevice& device, std::chrono::milliseconds rearm) override {
    window_.rows_->Rearming(device, rearm);
  }
  void Left(const brindle::InventoryDevice& device, bool mid_job) override {
    window_.rows_->Left(device, mid_job);
  }
  void Summary(const std::vector<brindle::line::DeviceOutcome>&, int) override {}

 private:
  StationWindow& window_;
};

// One Start's line, on a thread of its own, and everything it runs on.
struct StationWindow::Run {
  // prepared->Start is given a reference to gui, so a Run has to stay at the address where it was
  // built; run_ holds it by pointer for that.
  Run(std::unique_ptr<brindle::service::PreparedRun> prepared_in,
      std::shared_ptr<GuiCallQueue> calls, brindle::line::ProductionReporter& window_side)
      : gui(std::move(calls), window_side), prepared(std::move(prepared_in)) {
    prepared->Start(gui);
  }
  // StopRunning comes first, or the join would last until the line ended by itself. The thread may
  // not be joinable, since Start assigns it only after the Run is made. The join blocks the
  // window's thread, so nothing the line still does may wait for the window.
  ~Run() {
    prepared->StopRunning();
    if (thread.joinable()) thread.join();
  }

  GuiThreadReporter gui;
  // After the reporter: its line's jobs report into it until it is gone.
  std::unique_ptr<brindle::service::PreparedRun> prepared;
  std::thread thread;
};

StationWindow::StationWindow(StationServices services, QWidget* parent)
    : QWidget(parent),
      services_(WithDefaults(std::move(services))),
      calls_(std::make_shared<GuiCallQueue>(new GuiCallReceiver(this))),
      tones_(services_.tones),
      window_side_(std::make_unique<WindowSide>(*this)) {
  InitUiResources();
  setWindowTitle(QString("BrindleIAP Station Ver.") + brindle::kVersion);
  CreateControls();
  tick_.setInterval(500);
  // Elapsed seconds and jobs per hour change with no event, so they are refreshed twice a second
  // while a line runs.
  connect(&tick_, &QTimer::timeout, this, [this] {
    rows_->Tick();
    ShowCounts();
  });
  SetStage(Stage::Idle);
  ShowCounts();
  if (services_.make_recorder) recorder_ = services_.make_recorder(HistoryWarning());
}

// Makes the recorder's callback, usable from a thread other than the window's: the text is copied
// into a QString and posted. The queue is held weakly, so the recorder does not keep it alive, and
// a warning that comes after it is gone still reaches standard error.
std::function<void(const std::string&)> StationWindow::HistoryWarning() {
  // Standard error keeps what the window can no longer show, such as a warning at its close.
  return [this, calls = std::weak_ptr<GuiCallQueue>(calls_)](const std::string& text) {
    std::fprintf(stderr, "brindleiap: history: %s\n", text.c_str());
    if (auto queue = calls.lock()) {
      queue->Post(
          [this, line = QString::fromStdString("History: " + text)] { ShowNotice(line, true); });
    }
  };
}

// Close has to come before reset: reset joins the line's thread from the window's thread, and a
// line thread waiting in a call for this same thread would never finish.
StationWindow::~StationWindow() {
  // The line's threads may no longer reach the window: they are stopped, not served.
  calls_->Close();
  run_.reset();
}

void StationWindow::CreateControls() {
  auto* layout = new QVBoxLayout(this);

  auto* image_box = new QGroupBox("Image", this);
  auto* image_row = new QHBoxLayout(image_box);
  load_button_ = new QPushButton("&Load...", image_box);
  image_label_ = new QLabel("No image loaded", image_box);
  image_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  image_row->addWidget(load_button_);
  image_row->addWidget(image_label_, 1);
  layout->addWidget(image_box);

  auto* settings_box = new QGroupBox("Line", this);
  auto* settings = new QGridLayout(settings_box);
  // Keeps other characters out while typing, but an empty field still passes as unfinished input,
  // which is why Start parses both fields again.
  auto* hex = new QRegularExpressionValidator(QRegularExpression("[0-9A-Fa-f]{1,4}"), this);
  vid_edit_ = new QLineEdit(QString::fromStdString(brindle::FormatHexId(brindle::kDefaultVendorId)),
                            settings_box);
  pid_edit_ = new QLineEdit(
      QString::fromStdString(brindle::FormatHexId(brindle::kDefaultProductId)), settings_box);
  for (QLineEdit* edit : {vid_edit_, pid_edit_}) {
    edit->setValidator(hex);
    edit->setMaximumWidth(70);
  }
  type_combo_ = new QComboBox(settings_box);
  // Each item carries its radio_index as data; Choice looks the type up by that, not by its place
  // in the list.
  for (const auto& choice : brindle::kImageChoices)
    type_combo_->addItem(
        QString::fromUtf8(choice.cli_name.data(), static_cast<qsizetype>(choice.cli_name.size())),
        choice.radio_index);
  rearm_spin_ = new QDoubleSpinBox(settings_box);
  rearm_spin_->setRange(0, 3600);
  rearm_spin_->setDecimals(1);
  rearm_spin_->setSuffix(" s");
  rearm_spin_->setValue(kDefaultRearmSeconds);
  count_spin_ = new QSpinBox(settings_box);
  count_spin_->setRange(0, 1000000);
  // Shown in place of the minimum, so 0 stands for a line without a limit; OnLineEnded sums up a
  // lot only above 0.
  count_spin_->setSpecialValueText("no limit");
  log_edit_ = new QLineEdit(settings_box);
  log_edit_->setPlaceholderText("no traceability log");
  log_button_ = new QPushButton("Lo&g file...", settings_box);
  // Kept in each record; the command line's environment gives them too.
  operator_edit_ = new QLineEdit(qEnvironmentVariable("BRINDLEIAP_OPERATOR"), settings_box);
  operator_edit_->setPlaceholderText("not recorded");
  work_order_edit_ = new QLineEdit(qEnvironmentVariable("BRINDLEIAP_WORK_ORDER"), settings_box);
  work_order_edit_->setPlaceholderText("not recorded");
  for (QLineEdit* edit : {operator_edit_, work_order_edit_}) {
    edit->setMaxLength(static_cast<int>(brindle::service::kMaxRecordMarkBytes));
  }
  int column = 0;
  // Places a label and its field in the next two columns of the top row; the buddy makes the
  // label's Alt letter jump to the field. The Alt letters in this window are all different, and a
  // new one has to be too, or Qt cannot tell which control is meant.
  auto add = [&](const char* text, QWidget* field) {
    auto* label = new QLabel(text, settings_box);
    label->setBuddy(field);
    settings->addWidget(label, 0, column++);
    settings->addWidget(field, 0, column++);
  };
  add("&VID:", vid_edit_);
  add("&PID:", pid_edit_);
  add("&Type:", type_combo_);
  add("&Re-arm:", rearm_spin_);
  add("&Count:", count_spin_);
  add("L&og:", log_edit_);
  settings->addWidget(log_button_, 0, column++);
  // The six pairs fill columns 0 to 11 and the button takes 12, leaving column at 13, so column -
  // 2 is 11: the log path gets the spare width.
  settings->setColumnStretch(column - 2, 1);
  auto add_below = [&](const char* text, QWidget* field, int at, int span) {
    auto* label = new QLabel(text, settings_box);
    label->setBuddy(field);
    settings->addWidget(label, 1, at);
    settings->addWidget(field, 1, at + 1, 1, span);
  };
  add_below("Op&erator:", operator_edit_, 0, 5);
  add_below("&Work order:", work_order_edit_, 6, 6);
  layout->addWidget(settings_box);

  auto* controls = new QHBoxLayout();
  start_button_ = new QPushButton("Start", this);
  start_button_->setMinimumWidth(120);
  clear_button_ = new QPushButton("Clear &unplugged", this);
  counts_label_ = new QLabel(this);
  waiting_label_ = new QLabel(this);
  notice_label_ = new QLabel(this);
  notice_label_->setWordWrap(true);
  controls->addWidget(start_button_);
  controls->addWidget(clear_button_);
  controls->addSpacing(16);
  controls->addWidget(counts_label_);
  controls->addSpacing(16);
  controls->addWidget(waiting_label_);
  controls->addSpacing(16);
  controls->addWidget(notice_label_, 1);
  layout->addLayout(controls);

  rows_ = new StationRowsModel(this);
  table_ = new QTableView(this);
  // Failures first, kept in view however many boards pass after them; otherwise as they came.
  auto* order = new QSortFilterProxyModel(this);
  order->setSourceModel(rows_);
  order->setSortRole(StationRowsModel::kOrderRole);
  order->setDynamicSortFilter(true);
  // The proxy sorts only once a column is set. Column 0 serves, as kOrderRole gives the same value
  // in every column of a row.
  order->sort(0);
  table_->setModel(order);
  // The view does not own a delegate set this way, so table_ is made its parent.
  table_->setItemDelegateForColumn(StationRowsModel::kProgress,
                                   new StationProgressDelegate(table_));
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  // One Tab stop: the arrow keys walk the rows, Tab goes on to the next control.
  table_->setTabKeyNavigation(false);
  table_->verticalHeader()->setVisible(false);
  table_->verticalHeader()->setDefaultSectionSize(30);
  table_->setIconSize(QSize(20, 20));
  auto* header = table_->horizontalHeader();
  header->setStretchLastSection(true);
  const int widths[] = {110, 90, 170, 300, 70, 90};
  for (int i = 0; i < 6; ++i) table_->setColumnWidth(i, widths[i]);
  // Ten rows without scrolling.
  table_->setMinimumHeight(header->sizeHint().height() + 10 * 30 + 4);
  layout->addWidget(table_, 1);

  connect(load_button_, &QPushButton::clicked, this, [this] { OnLoad(); });
  connect(log_button_, &QPushButton::clicked, this, [this] { OnChooseLog(); });
  connect(start_button_, &QPushButton::clicked, this, [this] { OnStartStop(); });
  connect(clear_button_, &QPushButton::clicked, this, [this] { OnClear(); });
  connect(type_combo_, &QComboBox::currentIndexChanged, this, [this] {
    // The type is part of what is shown, and of what the checks at Start look at.
    if (image_) LoadImage(QString::fromStdString(image_file_));
  });
  // Space starts and stops where no button and no text field has the focus: a focused button
  // is pressed by Space, and by Return, as buttons are.
  auto* space = new QShortcut(QKeySequence(Qt::Key_Space), this);
  // The shortcut gets the key before a focused button does, so the button has to be clicked from
  // here. A disabled one swallows the key rather than letting it start or stop the line.
  connect(space, &QShortcut::activated, this, [this] {
    if (auto* button = qobject_cast<QAbstractButton*>(focusWidget())) {
      if (button->isEnabled()) button->click();
      return;
    }
    if (start_button_->isEnabled()) OnStartStop();
  });
  for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* press = new QShortcut(QKeySequence(key), this);
    connect(press, &QShortcut::activated, this, [this] {
      auto* button = qobject_cast<QAbstractButton*>(focusWidget());
      if (button != nullptr && button->isEnabled()) button->click();
    });
  }

  // Named for tests and demonstrations.
  const std::pair<QWidget*, const char*> names[] = {{load_button_, "load"},
                                                    {image_label_, "image"},
                                                    {vid_edit_, "vid"},
                                                    {pid_edit_, "pid"},
                                                    {type_combo_, "type"},
                                                    {rearm_spin_, "rearm"},
                                                    {count_spin_, "count"},
                                                    {log_edit_, "log"},
                                                    {log_button_, "logFile"},
                                                    {operator_edit_, "operator"},
                                                    {work_order_edit_, "workOrder"},
                                                    {start_button_, "startStop"},
                                                    {clear_button_, "clear"},
                                                    {counts_label_, "counts"},
                                                    {notice_label_, "notice"},
                                                    {table_, "rows"},
                                                    {waiting_label_, "waiting"}};
  for (const auto& [widget, name] : names) widget->setObjectName(name);

  setTabOrder(load_button_, vid_edit_);
  setTabOrder(vid_edit_, pid_edit_);
  setTabOrder(pid_edit_, type_combo_);
  setTabOrder(type_combo_, rearm_spin_);
  setTabOrder(rearm_spin_, count_spin_);
  setTabOrder(count_spin_, log_edit_);
  setTabOrder(log_edit_, log_button_);
  setTabOrder(log_button_, operator_edit_);
  setTabOrder(operator_edit_, work_order_edit_);
  setTabOrder(work_order_edit_, start_button_);
  setTabOrder(start_button_, clear_button_);
  setTabOrder(clear_button_, table_);
  resize(1280, 700);
}

// Dereferenced without a check: every item's data comes from kImageChoices, and an item added any
// other way would break this.
const brindle::ImageChoice& StationWindow::Choice() const {
  return *brindle::ImageChoiceOfIndex(type_combo_->currentData().toInt());
}

void StationWindow::OnLoad() {
  const QString path = services_.choose_image(this, "All files (*)", QString());
  if (!path.isEmpty()) LoadImage(path);
}

// Reads the file's facts for the type now chosen, both for a fresh file and when the type changes.
// On failure it shows the reason and leaves image_ and image_file_ as they were.
bool StationWindow::LoadImage(const QString& path) {
  std::string error;
  const std::string file = QFile::encodeName(path).toStdString();
  auto image = brindle::service::LookAtImage(file, Choice().radio_index, &error);
  if (!image) {
    ShowNotice(path + ": " + QString::fromStdString(error), true);
    return false;
  }
  image_file_ = file;
  image_ = std::move(*image);
  ShowImage();
  ShowNotice({}, false);
  // The stage is the same, but Start is enabled in Idle only with an image, and now there is one.
  SetStage(stage_);
  return true;
}

void StationWindow::ShowImage() {
  const auto& facts = *image_;
  // The label shows rich text, so a file name with an angle bracket or ampersand is escaped. All
  // four texts go into one arg call, because in a chain of calls a name such as "a%2.bin" would
  // have its %2 replaced by the size.
  image_label_->setText(
      QString("<b>%1</b> &nbsp; %2 &nbsp; type %3 &nbsp; SHA-256 %4")
          .arg(QString::fromStdString(facts.path.filename().string()).toHtmlEscaped(),
               SizeText(facts.size), QString::fromStdString(facts.type),
               QString::fromStdString(facts.sha256.substr(0, 12))));
  image_label_->setToolTip(QString::fromStdString(facts.path.string()));
}

void StationWindow::OnChooseLog() {
  const QString path = services_.choose_log(this);
  if (!path.isEmpty()) log_edit_->setText(path);
}

void StationWindow::OnClear() {
  rows_->ClearGone();
}

void StationWindow::OnStartStop() {
  // A double click, or Space that bounced, is one press.
  if (last_press_.isValid() && last_press_.elapsed() < services_.double_press_gap.count()) return;
  // Only a press that counts restarts the timer. With a gap of 300 ms, a press 200 ms after the
  // first is dropped, and one 350 ms after the first is taken.
  last_press_.start();
  switch (stage_) {
    case Stage::Idle:
      // The counts of the last line go with a new one: not on a stray press.
      if (tally_.passed + tally_.failed + tally_.stopped > 0 && !AskToRestart()) return;
      Start();
      return;
    case Stage::Taking:
      // The first stop only ends the intake; jobs already running go on, and a later press asks
      // about them.
      run_->prepared->StopTaking();
      SetStage(Stage::Draining);
      return;
    case Stage::Draining:
      // The line may end while the question is open: then there is nothing left to stop.
      if (tally_.running > 0 && AskToStopJobs() && run_ != nullptr && stage_ == Stage::Draining) {
        // The question lets other events through while it is open, so OnLineEnded can destroy run_
        // and return the stage to Idle before the answer comes. That is why the condition looks at
        // both after asking.
        run_->prepared->StopRunning();
        SetStage(Stage::Stopping);
      }
      return;
    case Stage::Stopping:
      return;
  }
}

// asking_ is set just while a question is open, so that OnLineEnded closes a question and not,
// say, a file dialog.
bool StationWindow::AskToStopJobs() {
  asking_ = true;
  const bool stop = services_.confirm_stop(this);
  asking_ = false;
  return stop;
}

bool StationWindow::AskToRestart() {
  asking_ = true;
  const bool restart = services_.confirm_restart(this);
  asking_ = false;
  return restart && stage_ == Stage::Idle;
}

// Closes the active modal widget only if its parent is this window, so dialogs of other windows
// stay. Closing it lets the pending AskToStopJobs return to its caller.
void StationWindow::CloseOpenQuestion() {
  QWidget* question = QApplication::activeModalWidget();
  if (question != nullptr && question != this && question->parentWidget() == this)
    question->close();
}

void StationWindow::Start() {
  if (!image_) {
    ShowNotice("Load an image first.", true);
    return;
  }
  const auto vid = brindle::ParseHexDigits<std::uint16_t>(vid_edit_->text().toStdString());
  const auto pid = brindle::ParseHexDigits<std::uint16_t>(pid_edit_->text().toStdString());
  if (!vid || !pid) {
    ShowNotice("VID and PID are 1 to 4 hex digits each.", true);
    return;
  }
  const brindle::ImageChoice& choice = Choice();
  // The sink is handed on to the run and may be called off the window's thread, so it holds the
  // queue weakly and copies the text, which is only a view, before posting.
  std::weak_ptr<GuiCallQueue> calls = calls_;
  brindle::DiagnosticSink diagnostics = [this, calls](brindle::DiagnosticKind kind,
                                                      std::string_view text) {
    if (kind == brindle::DiagnosticKind::Detail) return;
    if (auto queue = calls.lock()) {
      queue->Post(
          [this, text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))] {
            ShowNotice(text, true);
          });
    }
  };
  const QString log_path = log_edit_->text().trimmed();
  // Can refuse; until then run_, the counts and the stage are untouched, so a refusal leaves the
  // window idle as it was. An empty log field becomes no path at all. The recorder is lent by
  // plain pointer, so it has to outlive the run.
  brindle::service::Preparation prepared = brindle::service::PrepareRun({
      .image = image_file_,
      .radio_index = choice.radio_index,
      .vendor_id = *vid,
      .product_id = *pid,
      .log_path = log_path.isEmpty() ? std::nullopt
                                     : std::optional(QFile::encodeName(log_path).toStdString()),
      .history = recorder_.get(),
      .origin = {.station = {},
                 .front_end = "brindleiap --station",
                 .operator_name = operator_edit_->text().trimmed().toStdString(),
                 .work_order = work_order_edit_->text().trimmed().toStdString()},
      .make_inventory = services_.make_inventory,
      .several = true,
      .diagnostics = diagnostics,
  });
  if (prepared.refusal) {
    ShowNotice(QString::fromStdString(brindle::service::Wording(*prepared.refusal)), true);
    return;
  }
  // Every device of this run receives the bytes read now: they are what the window shows.
  image_ = prepared.run->image().facts();
  ShowImage();
  // The facts are taken above first, because this moves prepared.run away.
  run_ = std::make_unique<Run>(std::move(prepared.run), calls_, *window_side_);
  // The field holds seconds with one decimal, rounded here to milliseconds: 2.5 becomes 2500.
  const brindle::line::StationSettings settings{
      .rearm = std::chrono::milliseconds(std::lround(rearm_spin_->value() * 1000)),
      .count = count_spin_->value()};
  tally_ = {};
  lot_summary_.clear();
  since_start_.start();
  tick_.start();
  ShowNotice({}, false);
  SetStage(Stage::Taking);
  // The thread works on a plain pointer to the Run, which stays valid because ~Run joins the
  // thread before its members go. The window itself is touched only inside the posted call, which
  // runs on the window's thread.
  run_->thread = std::thread([run = run_.get(), settings, calls = calls_, this] {
    // Every event reaches the window before the end does.
    run->prepared->RunStation(settings);
    calls->Post([this] { OnLineEnded(); });
  });
}

void StationWindow::OnLineEnded() {
  // RunStation had returned before this call was posted, so the join in ~Run is short. run_ has to
  // be empty before close() below, since closeEvent accepts only without a run.
  run_.reset();
  // A counted run is a lot: its end is summed up where the operator looks.
  if (count_spin_->value() > 0) {
    // The yield is a fraction and may be absent: 0.976 is shown as 97.6 %, no value as a dash.
    const auto yield = brindle::line::YieldOf(tally_);
    lot_summary_ = QString("Lot done: %1 passed, %2 failed, %3 stopped; yield %4")
                       .arg(tally_.passed)
                       .arg(tally_.failed)
                       .arg(tally_.stopped)
                       .arg(yield ? QString::number(*yield * 100, 'f', 1) + " %" : QString("-"));
  }
  // A question about the jobs asks about a line that is no more.
  if (asking_) CloseOpenQuestion();
  tick_.stop();
  SetStage(Stage::Idle);
  ShowCounts();
  emit LineEnded();
  if (close_when_ended_) close();
}

// Sets stage_ together with the controls that depend on it. The settings can be edited in Idle
// only, so the fields that ShowCounts reads during a run, and OnLineEnded at its end, still hold
// what the line was started with.
void StationWindow::SetStage(Stage stage) {
  stage_ = stage;
  const bool idle = stage == Stage::Idle;
  for (QWidget* control : std::initializer_list<QWidget*>{
           load_button_, vid_edit_, pid_edit_, type_combo_, rearm_spin_, count_spin_, log_edit_,
           log_button_, operator_edit_, work_order_edit_})
    control->setEnabled(idle);
  switch (stage) {
    case Stage::Idle:
      start_button_->setText("Start");
      start_button_->setEnabled(image_.has_value());
      break;
    case Stage::Taking:
      start_button_->setText("Stop");
      start_button_->setEnabled(true);
      break;
    case Stage::Draining:
      start_button_->setText(tally_.running > 0 ? "Stop now" : "Stop");
      start_button_->setEnabled(true);
      break;
    case Stage::Stopping:
      start_button_->setText("Stopping...");
      start_button_->setEnabled(false);
      break;
  }
  ShowCounts();
}

void StationWindow::ShowCounts() {
  const auto yield = brindle::line::YieldOf(tally_);
  const double elapsed =
      since_start_.isValid() ? static_cast<double>(since_start_.elapsed()) / 1000.0 : 0;
  const double per_hour =
      brindle::line::JobsPerHour(tally_, std::chrono::duration<double>(elapsed));
  counts_label_->setText(
      QString("Passed <b>%1</b> &nbsp; Failed <b>%2</b> &nbsp; Stopped <b>%3</b> &nbsp; "
              "Yield <b>%4</b> &nbsp; Jobs/h <b>%5</b>")
          .arg(tally_.passed)
          .arg(tally_.failed)
          .arg(tally_.stopped)
          .arg(yield ? QString::number(*yield * 100, 'f', 1) + " %" : QString("-"))
          .arg(QString::number(per_hour, 'f', 0)));
  // Jobs end while draining without a change of stage, so the button's text follows the tally here
  // as well.
  if (stage_ == Stage::Draining) start_button_->setText(tally_.running > 0 ? "Stop now" : "Stop");
  // An idle line says what it waits for, so that an empty table is not taken for a stuck one.
  if (stage_ == Stage::Taking && tally_.running == 0) {
    waiting_label_->setText("Waiting for boards " + vid_edit_->text().toUpper() + ":" +
                            pid_edit_->text().toUpper());
  } else {
    waiting_label_->setText(stage_ == Stage::Idle ? lot_summary_ : QString());
  }
}

void StationWindow::ShowNotice(const QString& text, bool problem) {
  notice_label_->setText(text);
  notice_label_->setStyleSheet(problem ? "color: #b01010;" : QString());
}

// Closes at once only without a run; otherwise the event is ignored and close_when_ended_ makes
// OnLineEnded call close() again, which then finds run_ empty. With two jobs running and a yes to
// the question, the steps are StopRunning, stage Stopping, event ignored, line ends, window
// closes. A no leaves the line and the window as they are.
void StationWindow::closeEvent(QCloseEvent* event) {
  if (!run_) {
    event->accept();
    return;
  }
  // As Stop does: no new devices; jobs still running are stopped only if the operator says.
  if (tally_.running > 0 && stage_ != Stage::Stopping) {
    if (!AskToStopJobs()) {
      event->ignore();
      return;
    }
    // The line may have ended while the question was open: the window closes as asked.
    if (run_ == nullptr) {
      event->accept();
      return;
    }
    // Another path moved to Stopping while the question was open; it has already called
    // StopRunning, so only the close is left to arrange.
    if (stage_ == Stage::Stopping) {
      close_when_ended_ = true;
      event->ignore();
      return;
    }
    run_->prepared->StopRunning();
    SetStage(Stage::Stopping);
  } else if (stage_ == Stage::Taking) {
    run_->prepared->StopTaking();
    SetStage(Stage::Draining);
  }
  // The window closes once the line has ended.
  close_when_ended_ = true;
  event->ignore();
}
