#include "ui/main_window.h"

#include <QAction>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <climits>
#include <optional>
#include <system_error>

#include "engine/brindleiap_version.h"
#include "engine/download_job.h"
#include "engine/hex_id.h"
#include "engine/operator_lines.h"
#include "engine/tracing_link.h"
#include "ui/about_dlg.h"
#include "ui/dialog_units.h"
#include "ui/gui_call_queue.h"
#include "ui/last_file_memory.h"
#include "ui/resources.h"

Q_LOGGING_CATEGORY(lcTrace, "brindleiap.trace", QtInfoMsg)

namespace {

constexpr int kWidthUnits = 595;
constexpr int kHeightUnits = 271;

QString ControlName(int id) {
  return QString("ctl%1").arg(id);
}

// Search lines go straight into the pane: the search runs on the window's thread.
class PaneLog final : public brindle::StatusLog {
 public:
  explicit PaneLog(CBrindleIAPDlg& window) : window_(window) {}
  void Append(std::string_view text) override { window_.AppendStatus(text); }

 private:
  CBrindleIAPDlg& window_;
};

}  // namespace

// One download on the worker thread. Everything it shows goes through the call queue; it holds
// its own references to the link and the pause clock, so the window may let go of them.
class CBrindleIAPDlg::DownloadRun final : public brindle::StatusLog,
                                          public brindle::ProgressSink,
                                          public brindle::ImageChoiceSource,
                                          public brindle::DebugTrace {
 public:
  DownloadRun(CBrindleIAPDlg* window, std::shared_ptr<GuiCallQueue> calls,
              std::shared_ptr<brindle::DeviceConnection> link,
              std::shared_ptr<brindle::InterruptibleClock> clock,
              std::shared_ptr<std::atomic<int>> radio_index, std::shared_ptr<TonePlayer> tones,
              std::shared_ptr<std::atomic<bool>> answered, std::filesystem::path image_path)
      : window_(window),
        calls_(std::move(calls)),
        link_(std::move(link)),
        clock_(std::move(clock)),
        radio_index_(std::move(radio_index)),
        tones_(std::move(tones)),
        answered_(std::move(answered)),
        image_path_(std::move(image_path)) {}

  void Run() {
    Append(brindle::kStartLine);
    brindle::ConfigBlock config_block;
    std::optional<brindle::TracingLink> tracing;
    brindle::DeviceLink* link = link_.get();
    if (lcTrace().isDebugEnabled()) link = &tracing.emplace(*link_, *this);
    const brindle::JobContext context{image_path_, *link, *this,   *this,
                                      *this,       *this, *clock_, config_block};
    const bool passed = brindle::CDownloadJob(context).Run();
    answered_->store(true);
    link_.reset();  // the window drops the last reference, on its own thread

    OnWindow([passed](CBrindleIAPDlg& w) { w.ShowResult(passed ? Result::Pass : Result::Fail); });
    if (!passed) Append(brindle::kBurnFailLine);
    if (passed) {
      tones_->Play(kPassTones);
    } else {
      tones_->Play(kFailTones);
    }
    calls_->Post([w = window_, passed] { w->OnWorkerEnded(passed); });
  }

  void Append(std::string_view text) override {
    OnWindow([line = std::string(text)](CBrindleIAPDlg& w) { w.AppendStatus(line); });
  }
  void SetRange(std::int64_t upper) override {
    OnWindow([upper](CBrindleIAPDlg& w) { w.SetProgressRange(upper); });
  }
  void SetPosition(std::int64_t position) override {
    OnWindow([position](CBrindleIAPDlg& w) { w.SetProgressPosition(position); });
  }
  int RadioIndex() override { return radio_index_->load(); }
  void Trace(std::string_view text) override {
    qCDebug(lcTrace).noquote()
        << QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())).trimmed();
  }

 private:
  // Synchronous, like the job expects; gives up at once when the window has gone.
  void OnWindow(std::function<void(CBrindleIAPDlg&)> task) {
    calls_->Call([w = window_, task = std::move(task)] { task(*w); });
  }

  CBrindleIAPDlg* window_;  // used only inside tasks, which run on the window's thread
  std::shared_ptr<GuiCallQueue> calls_;
  std::shared_ptr<brindle::DeviceConnection> link_;
  std::shared_ptr<brindle::InterruptibleClock> clock_;
  std::shared_ptr<std::atomic<int>> radio_index_;
  std::shared_ptr<TonePlayer> tones_;
  std::shared_ptr<std::atomic<bool>> answered_;
  std::filesystem::path image_path_;
};

CBrindleIAPDlg::CBrindleIAPDlg(brindle::DeviceFinder& finder, DialogServices services,
                               QWidget* parent)
    : QDialog(parent),
      finder_(finder),
      services_(std::move(services)),
      radio_index_(std::make_shared<std::atomic<int>>(brindle::kRadioKvmSystemCode)),
      clock_(services_.time_source ? services_.time_source : ElapsedClock::DefaultTimeSource()) {
  if (!services_.choose_file) services_.choose_file = DialogFileChooser();
  if (!services_.tones) services_.tones = std::make_shared<PulseTonePlayer>();
  if (!services_.confirm_stop) services_.confirm_stop = MessageBoxStopQuestion();
  if (services_.setup_directory.empty())
    services_.setup_directory = LastFileMemory::DefaultDirectory();
  calls_ = std::make_shared<GuiCallQueue>(new GuiCallReceiver(this));
  InitUiResources();

  setWindowTitle(QString("BrindleIAP Ver.") + brindle::kVersion);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setWindowIcon(QIcon(":/icons/brindleiap.png"));
  setFont(DialogFont("SimSun"));
  CreateControls();
  SetUpWindow();
}

CBrindleIAPDlg::~CBrindleIAPDlg() {
  // Destroyed without closing: the worker may no longer reach the window, so it is not
  // served while it ends, only cut short.
  calls_->Close();
  ReleaseConnection();
  if (job_clock_) job_clock_->Interrupt();
  if (worker_.joinable()) worker_.join();
}

void CBrindleIAPDlg::CreateControls() {
  const DialogUnits du = DialogUnits::ForFont(font());
  setFixedSize(du.X(kWidthUnits), du.Y(kHeightUnits));

  auto place = [&](QWidget* widget, const QString& name, QRect units) {
    widget->setObjectName(name);
    widget->setGeometry(du.Rect(units.x(), units.y(), units.width(), units.height()));
    widget->setFocusPolicy(Qt::NoFocus);
    return widget;
  };
  auto label = [&](const QString& text, const QString& name, QRect units) {
    auto* l = new QLabel(text, this);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    place(l, name, units);
    return l;
  };
  auto icon = [&](const char* file, int id, QRect units) {
    auto* l = label(QString(), ControlName(id), units);
    const int side = std::min(l->width(), l->height());
    l->setPixmap(QIcon(file).pixmap(side, side));
    l->setAlignment(Qt::AlignCenter);
    return l;
  };
  auto button = [&](const QString& text, int id, QRect units) {
    auto* b = new QPushButton(text, this);
    place(b, ControlName(id), units);
    b->setFocusPolicy(Qt::StrongFocus);
    // No button may become the default, neither when the window is shown nor when one has
    // had the focus; Enter is dispatched in keyPressEvent instead.
    b->setAutoDefault(false);
    return b;
  };
  auto edit = [&](int id, QRect units) {
    auto* e = new QLineEdit(this);
    place(e, ControlName(id), units);
    e->setFocusPolicy(Qt::StrongFocus);
    return e;
  };

  // Created in template order; the group boxes are sent to the back afterwards so that they
  // never take the clicks meant for the controls they frame.
  path_edit_ = edit(1015, {13, 98, 234, 14});
  path_edit_->setReadOnly(true);
  path_edit_->setEnabled(false);
  load_button_ = button(QString(), 1002, {255, 94, 17, 14});
  load_button_->setToolTip("Load MCPU binary file");
  load_button_->setAccessibleName("Load MCPU binary file");
  load_button_->setEnabled(false);
  download_button_ = button("Download", 1001, {209, 121, 44, 28});
  progress_ = new QProgressBar(this);
  place(progress_, ControlName(1000), {21, 238, 562, 12});
  progress_->setTextVisible(false);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  time_cost_ = label("00:00:00", ControlName(1017), {67, 226, 35, 8});
  label("Time Cost:", "labelTimeCost", {23, 226, 40, 8});
  status_ = new QPlainTextEdit(this);
  place(status_, ControlName(1008), {285, 20, 301, 200});
  status_->setFocusPolicy(Qt::StrongFocus);
  status_->setReadOnly(true);
  // Read-only, yet the operator can still place the cursor and select: appends land there.
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  status_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  status_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  status_->setTabChangesFocus(true);
  label("Status", "labelStatus", {288, 4, 36, 8});
  label("Result:", "labelResult", {119, 113, 31, 8});
  pass_icon_ = icon(":/icons/pass.png", 1010, {47, 127, 20, 20});
  auto* result_frame = new QGroupBox(this);
  place(result_frame, "groupResult", {120, 120, 25, 31});
  fail_icon_ = icon(":/icons/fail.png", 1011, {16, 124, 20, 20});
  pending_icon_ = icon(":/icons/pending.png", 1012, {81, 124, 20, 20});
  auto* setting_frame = new QGroupBox("Brindle Firmware Download Setting", this);
  place(setting_frame, "groupSetting", {7, 46, 273, 108});
  result_ = label(QString(), ControlName(1025), {124, 124, 20, 20});
  result_->setAlignment(Qt::AlignCenter);
  pass_icon_->hide();
  fail_icon_->hide();
  pending_icon_->hide();

  image_choice_ = new QButtonGroup(this);
  const char* choices[] = {"Download KVM system Code", "Download Bootloader Code",
                           "Download Software Config"};
  for (int index = 0; index < 3; ++index) {
    auto* radio = new QRadioButton(choices[index], this);
    place(radio, ControlName(1034 + index),
          {13, index == 0 ? 62 : (index == 1 ? 75 : 87), 112, 10});
    radio->setFocusPolicy(Qt::ClickFocus);  // never a tab stop
    image_choice_->addButton(radio, index);
  }
  image_choice_->button(brindle::kRadioKvmSystemCode)->setChecked(true);
  connect_button_ = button("Connect", 1038, {197, 157, 78, 32});
  label("Vendor ID (Hex)", ControlName(1039), {18, 10, 70, 13});
  label("Product ID (Hex)", ControlName(1040), {18, 28, 66, 8});
  vid_edit_ = edit(1041, {91, 10, 65, 14});
  pid_edit_ = edit(1042, {91, 27, 65, 14});

  result_frame->lower();
  setting_frame->lower();

  QWidget* const tab_order[] = {path_edit_,      load_button_, download_button_, status_,
                                connect_button_, vid_edit_,    pid_edit_};
  for (std::size_t i = 1; i < std::size(tab_order); ++i)
    setTabOrder(tab_order[i - 1], tab_order[i]);

  connect(download_button_, &QPushButton::clicked, this, &CBrindleIAPDlg::OnDownload);
  connect(load_button_, &QPushButton::clicked, this, &CBrindleIAPDlg::OnLoadFile);
  connect(connect_button_, &QPushButton::clicked, this, &CBrindleIAPDlg::OnConnect);
  connect(vid_edit_, &QLineEdit::textChanged, this, &CBrindleIAPDlg::OnVendorIdChanged);
  connect(pid_edit_, &QLineEdit::textChanged, this, &CBrindleIAPDlg::OnProductIdChanged);
  connect(image_choice_, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
    if (checked) radio_index_->store(id);
  });
  connect(&clock_, &ElapsedClock::TextChanged, time_cost_, &QLabel::setText);
}

void CBrindleIAPDlg::SetUpWindow() {
  // There is no system menu to extend here: the About entry lives in the window's context
  // menu and on F1.
  about_action_ = new QAction("&About BrindleIAP...", this);
  about_action_->setShortcut(Qt::Key_F1);
  about_action_->setShortcutContext(Qt::WindowShortcut);
  connect(about_action_, &QAction::triggered, this, &CBrindleIAPDlg::ShowAbout);
  addAction(about_action_);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  load_button_->setIcon(QIcon(":/icons/folder.png"));
  load_button_->setIconSize(QSize(16, 16));
  ShowResult(Result::Pending);

  vid_edit_->setText("7A3E");
  pid_edit_->setText("5C21");

  const std::optional<std::string> remembered = LastFileMemory(services_.setup_directory).Read();
  if (remembered) {
    image_path_ = FromFileSystemBytes(*remembered);
    path_edit_->setText(image_path_);
    // A remembered "no file" is shown as it is but still stands for no file.
    if (*remembered != LastFileMemory::kNoPath) image_file_ = *remembered;
  } else {
    image_path_ = LastFileMemory::kNoPath;  // the field stays empty
  }

  path_edit_->setEnabled(true);
  load_button_->setEnabled(true);
  download_button_->setEnabled(false);
  connect_button_->setEnabled(true);
  connect_button_->setText("Connect");
}

void CBrindleIAPDlg::AppendStatus(std::string_view text) {
  QTextCursor cursor = status_->textCursor();
  cursor.insertText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
  status_->setTextCursor(cursor);
}

void CBrindleIAPDlg::ClearStatus() {
  status_->clear();
}

void CBrindleIAPDlg::ShowResult(Result result) {
  const QLabel* source = result == Result::Pass   ? pass_icon_
                         : result == Result::Fail ? fail_icon_
                                                  : pending_icon_;
  result_->setPixmap(source->pixmap());
}

void CBrindleIAPDlg::SetProgressRange(std::int64_t upper) {
  upper = std::max<std::int64_t>(upper, 0);
  progress_shift_ = 0;
  while ((upper >> progress_shift_) > INT_MAX) ++progress_shift_;
  // An empty range would turn the bar into a busy indicator.
  progress_->setRange(0, std::max(1, static_cast<int>(upper >> progress_shift_)));
}

void CBrindleIAPDlg::SetProgressPosition(std::int64_t position) {
  position = std::max<std::int64_t>(position, 0);
  progress_->setValue(
      static_cast<int>(std::min<std::int64_t>(position >> progress_shift_, progress_->maximum())));
}

void CBrindleIAPDlg::OnVendorIdChanged(const QString& text) {
  vendor_id_ = brindle::ParseHexId(text.toLocal8Bit().toStdString());
}

void CBrindleIAPDlg::OnProductIdChanged(const QString& text) {
  product_id_ = brindle::ParseHexId(text.toLocal8Bit().toStdString());
}

void CBrindleIAPDlg::OnConnect() {
  if (connection_) {
    Disconnect();
    return;
  }

  ClearStatus();
  PaneLog log(*this);
  std::shared_ptr<brindle::DeviceConnection> found = finder_.Find(vendor_id_, product_id_, log);
  if (!found) {
    download_button_->setEnabled(false);
    connect_button_->setEnabled(true);
    AppendStatus(brindle::kDeviceNotFoundLine);
    return;
  }
  connection_ = found;
  // Only this connection's own removal disconnects; the handler may run on any thread.
  connection_->SetRemovalHandler(
      [calls = calls_, this, which = std::weak_ptr<brindle::DeviceConnection>(found)] {
        calls->Post([this, which] { OnDeviceRemoved(which); });
      });
  AppendStatus(brindle::kFindDeviceLine);
  connect_button_->setText("Disconnect");
  if (worker_.joinable()) {
    // One job per link at a time: the new link waits for the old job to finish failing.
    AppendStatus(
        "The previous download is still ending; Download is enabled when it has "
        "stopped.\r\n");
  } else {
    download_button_->setEnabled(true);
  }
}

void CBrindleIAPDlg::Disconnect() {
  const StopAnswer answer = AskBeforeStopping();
  // A removal while the question was open has disconnected already.
  if (answer == StopAnswer::Keep || !connection_) return;
  ClearStatus();
  // Before the link closes: the job's failure lines follow through the call queue.
  if (answer == StopAnswer::Stop) AppendStatus(brindle::kStoppedByOperatorLine);
  ReleaseConnection();
  AppendStatus(brindle::kDisconnectLine);
  connect_button_->setText("Connect");
  download_button_->setEnabled(false);
  connect_button_->setEnabled(true);
}

void CBrindleIAPDlg::OnDeviceRemoved(const std::weak_ptr<brindle::DeviceConnection>& which) {
  if (!connection_ || which.lock() != connection_) return;  // already let go of
  ReleaseConnection();
  AppendStatus(brindle::kDeviceUnplugedLine);
  connect_button_->setText("Connect");
  download_button_->setEnabled(false);
  connect_button_->setEnabled(true);
}

void CBrindleIAPDlg::OnLoadFile() {
  const bool text = radio_index_->load() == brindle::kRadioSoftwareConfig;
  const QString chosen = services_.choose_file(
      this, text ? "Text files(*.txt)" : "Binary files(*.bin)", text ? "txt" : "bin");
  if (chosen.isEmpty()) return;
  image_path_ = chosen;
  image_file_ = ToFileSystemBytes(chosen);
  path_edit_->setText(image_path_);
}

void CBrindleIAPDlg::OnDownload() {
  if (!connection_ || worker_.joinable()) return;
  ClearStatus();
  clock_.Start();
  path_edit_->setEnabled(false);
  load_button_->setEnabled(false);
  download_button_->setEnabled(false);
  ShowResult(Result::Pending);
  SetProgressPosition(0);
  StartWorker();
}

void CBrindleIAPDlg::StartWorker() {
  job_connection_ = connection_;
  job_clock_ = std::make_shared<brindle::InterruptibleClock>();
  job_answered_ = std::make_shared<std::atomic<bool>>(false);
  // No file chosen, or a remembered name with a zero byte (which the system would cut short
  // and so open another file): the job is given nothing it could open.
  std::filesystem::path image;
  if (image_file_ && image_file_->find('\0') == std::string::npos) image = *image_file_;
  auto run = std::make_unique<DownloadRun>(this, calls_, job_connection_, job_clock_, radio_index_,
                                           services_.tones, job_answered_, std::move(image));
  try {
    worker_ = std::jthread([run = std::move(run)] { run->Run(); });
  } catch (const std::system_error& error) {
    AppendStatus("ERROR: Cannot start the download thread\r\n");
    qCWarning(lcTrace) << "cannot start the worker:" << error.what();
    job_connection_.reset();
    job_clock_.reset();
    job_answered_.reset();
    clock_.Stop();
    ShowResult(Result::Fail);
    path_edit_->setEnabled(true);
    load_button_->setEnabled(true);
  }
}

void CBrindleIAPDlg::OnWorkerEnded(bool passed) {
  worker_.join();  // it posted this as its last act
  const bool relinked = connection_ && connection_ != job_connection_;
  job_connection_.reset();
  job_clock_.reset();
  job_answered_.reset();
  clock_.Stop();
  path_edit_->setEnabled(true);
  load_button_->setEnabled(true);
  connect_button_->setEnabled(true);
  // Download stays disabled after a job on the same link; a link made during the job is
  // fresh and may be used now.
  if (relinked) download_button_->setEnabled(true);
  emit DownloadEnded(passed);
}

bool CBrindleIAPDlg::JobWritingToLink() const {
  // A job whose link was closed already is failing on its own; one on an earlier link is
  // not reached by closing this one.
  return worker_.joinable() && job_answered_ && !job_answered_->load() && connection_ &&
         connection_ == job_connection_;
}

CBrindleIAPDlg::StopAnswer CBrindleIAPDlg::AskBeforeStopping() {
  if (!JobWritingToLink()) return StopAnswer::NothingToStop;
  asking_ = true;
  const bool stop = services_.confirm_stop(this);
  asking_ = false;
  if (!stop) return StopAnswer::Keep;
  // The job may have ended, or lost its link, while the question was open.
  return JobWritingToLink() ? StopAnswer::Stop : StopAnswer::NothingToStop;
}

void CBrindleIAPDlg::ReleaseConnection() {
  if (!connection_) return;
  connection_->Close();
  if (connection_ == job_connection_ && job_clock_) job_clock_->Interrupt();
  connection_.reset();
}

void CBrindleIAPDlg::WaitForWorker() {
  if (!worker_.joinable()) return;
  // The worker's calls into the window keep being served while it finishes failing.
  QEventLoop loop;
  connect(this, &CBrindleIAPDlg::DownloadEnded, &loop, &QEventLoop::quit);
  while (worker_.joinable()) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void CBrindleIAPDlg::closeEvent(QCloseEvent* event) {
  if (closing_ || asking_) {
    event->ignore();
    return;
  }
  const StopAnswer answer = AskBeforeStopping();
  if (answer == StopAnswer::Keep) {
    event->ignore();
    return;
  }
  closing_ = true;
  qCDebug(lcTrace, "-->OnClose");
  if (answer == StopAnswer::Stop) AppendStatus(brindle::kStoppedByOperatorLine);
  ReleaseConnection();
  WaitForWorker();
  const LastFileMemory memory(services_.setup_directory);
  if (!memory.Write(image_file_ ? *image_file_ : LastFileMemory::kNoPath)) {
    qCWarning(lcTrace) << "cannot write" << FromFileSystemBytes(memory.file_path().native());
  }
  closing_ = false;
  QDialog::closeEvent(event);
}

void CBrindleIAPDlg::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && (event->modifiers() & ~Qt::KeypadModifier) == 0) {
    // The buttons are not auto-default, so Enter on one reaches here: it clicks the button
    // that has the focus. Anywhere else Enter is the dialog's OK, as Escape is its Cancel.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      button->click();
    } else {
      accept();
    }
    return;
  }
  QDialog::keyPressEvent(event);
}

void CBrindleIAPDlg::done(int result) {
  if (asking_) return;
  // Enter and Escape end the dialog without the close handler; a running job is still
  // ended first, once the operator agrees.
  const StopAnswer answer = AskBeforeStopping();
  if (answer == StopAnswer::Keep) return;
  if (answer == StopAnswer::Stop) AppendStatus(brindle::kStoppedByOperatorLine);
  ReleaseConnection();
  WaitForWorker();
  QDialog::done(result);
}

void CBrindleIAPDlg::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}
