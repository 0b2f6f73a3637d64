#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMetaObject>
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
#include "engine/image_choices.h"
#include "engine/operator_lines.h"
#include "engine/window_words.h"
#include "service/image_checks.h"
#include "ui/about_dlg.h"
#include "ui/dialog_units.h"
#include "ui/gui_call_queue.h"
#include "ui/last_file_memory.h"
#include "ui/resources.h"

namespace {

constexpr int kWidthUnits = 595;
constexpr int kHeightUnits = 271;

QString ControlName(int id) {
  return QString("ctl%1").arg(id);
}

DialogServices WithDefaults(DialogServices services) {
  if (!services.choose_file) services.choose_file = DialogFileChooser();
  if (!services.tones) services.tones = std::make_shared<PulseTonePlayer>();
  if (!services.confirm_stop) services.confirm_stop = MessageBoxStopQuestion();
  if (!services.confirm_send) services.confirm_send = MessageBoxSendQuestion();
  if (services.setup_directory.empty())
    services.setup_directory = LastFileMemory::DefaultDirectory();
  return services;
}

void ApplyCell(QWidget* control, brindle::window_states::Cell cell) {
  if (cell != brindle::window_states::Cell::kUnchanged)
    control->setEnabled(cell == brindle::window_states::Cell::kEnabled);
}

}  // namespace

CBrindleIAPDlg::CBrindleIAPDlg(brindle::DeviceFinder& finder, DialogServices services,
                               QWidget* parent)
    : QDialog(parent),
      services_(WithDefaults(std::move(services))),
      radio_index_(std::make_shared<std::atomic<int>>(brindle::kRadioKvmSystemCode)),
      clock_(services_.time_source ? services_.time_source : ElapsedClock::DefaultTimeSource()),
      calls_(std::make_shared<GuiCallQueue>(new GuiCallReceiver(this))),
      progress_sink_(std::make_shared<CoalescedProgress>(calls_, static_cast<DownloadView*>(this))),
      log_(std::make_unique<WindowStatusLog>(
          calls_, progress_sink_, [this](std::string_view text) { AppendStatus(text); })),
      session_(finder, *log_),
      runner_(calls_, progress_sink_, services_.tones, static_cast<DownloadView*>(this)) {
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
  session_.Disconnect();
  runner_.Join();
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
  for (const auto& choice : brindle::kImageChoices) {
    const int index = choice.radio_index;
    auto* radio = new QRadioButton(
        QString::fromUtf8(choice.label.data(), static_cast<qsizetype>(choice.label.size())), this);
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

  ApplyState(brindle::window_states::Moment::kSetUp);
}

void CBrindleIAPDlg::ApplyState(brindle::window_states::Moment moment) {
  const brindle::window_states::Row& row = brindle::window_states::RowFor(moment);
  ApplyCell(path_edit_, row.path);
  ApplyCell(load_button_, row.load);
  ApplyCell(download_button_, row.download);
  ApplyCell(connect_button_, row.connect);
  if (row.connect_text != nullptr) connect_button_->setText(row.connect_text);
}

void CBrindleIAPDlg::AppendStatus(std::string_view text) {
  QTextCursor cursor = status_->textCursor();
  cursor.insertText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
  status_->setTextCursor(cursor);
}

void CBrindleIAPDlg::ClearStatus() {
  // What other threads queued for the pane belongs to the text being emptied.
  calls_->RunPending();
  status_->clear();
}

void CBrindleIAPDlg::ShowResult(Result result) {
  const QLabel* source = result == Result::Pass   ? pass_icon_
                         : result == Result::Fail ? fail_icon_
                                                  : pending_icon_;
  result_->setPixmap(source->pixmap());
}

void CBrindleIAPDlg::ShowProgressRange(std::int64_t upper) {
  upper = std::max<std::int64_t>(upper, 0);
  progress_shift_ = 0;
  while ((upper >> progress_shift_) > INT_MAX) ++progress_shift_;
  // An empty range would turn the bar into a busy indicator.
  progress_->setRange(0, std::max(1, static_cast<int>(upper >> progress_shift_)));
}

void CBrindleIAPDlg::ShowProgressPosition(std::int64_t position) {
  position = std::max<std::int64_t>(position, 0);
  progress_->setValue(
      static_cast<int>(std::min<std::int64_t>(position >> progress_shift_, progress_->maximum())));
}

void CBrindleIAPDlg::ShowJobResult(bool passed) {
  ShowResult(passed ? Result::Pass : Result::Fail);
}

void CBrindleIAPDlg::OnVendorIdChanged(const QString& text) {
  vendor_id_ = brindle::ParseHexId(text.toLocal8Bit().toStdString());
}

void CBrindleIAPDlg::OnProductIdChanged(const QString& text) {
  product_id_ = brindle::ParseHexId(text.toLocal8Bit().toStdString());
}

void CBrindleIAPDlg::OnConnect() {
  if (session_.connected()) {
    Disconnect();
    return;
  }

  ClearStatus();
  // The removal news may come on any thread; the controls change on this one.
  const bool found = session_.Connect(vendor_id_, product_id_, [calls = calls_, this] {
    calls->Post([this] { OnDeviceRemoved(); });
  });
  if (!found) {
    ApplyState(brindle::window_states::Moment::kDeviceNotFound);
    return;
  }
  // Gone again at once: its removal news sets the controls.
  if (!session_.connected()) return;
  // One job per link at a time: the new link waits for the old job to finish failing.
  if (runner_.running()) log_->Append(brindle::window_words::kJobStillEndingLine);
  ApplyState(brindle::window_states::AfterDeviceFound(runner_.running()));
}

void CBrindleIAPDlg::Disconnect() {
  const StopAnswer answer = AskBeforeStopping();
  // A removal while the question was open has disconnected already.
  if (answer == StopAnswer::Keep || !session_.connected()) return;
  ClearStatus();
  StopAndRelease(answer);
  log_->Append(brindle::kDisconnectLine);
  ApplyState(brindle::window_states::Moment::kDisconnected);
}

void CBrindleIAPDlg::OnDeviceRemoved() {
  // The session has let go of the device and said so; a link made since then stays.
  if (session_.connected()) return;
  ApplyState(brindle::window_states::Moment::kDisconnected);
}

void CBrindleIAPDlg::OnLoadFile() {
  const auto& filter = brindle::window_words::FileFilterFor(radio_index_->load());
  const QString chosen = services_.choose_file(
      this,
      QString::fromUtf8(filter.description.data(),
                        static_cast<qsizetype>(filter.description.size())),
      QString::fromUtf8(filter.extension.data(), static_cast<qsizetype>(filter.extension.size())));
  if (chosen.isEmpty()) return;
  image_path_ = chosen;
  image_file_ = ToFileSystemBytes(chosen);
  path_edit_->setText(image_path_);
}

bool CBrindleIAPDlg::AskBeforeSending() {
  if (!image_file_ || image_file_->find('\0') != std::string::npos) return true;
  const brindle::ImageChoice* choice = brindle::ImageChoiceOfIndex(radio_index_->load());
  // Asked in the words the command line refuses the same file with.
  const auto warning = brindle::service::QuestionBeforeSending(
      *image_file_, choice != nullptr && choice->configuration);
  if (!warning || services_.confirm_send(this, QString::fromStdString(warning->question)))
    return true;
  // Ended as a failed download ends (Download stays disabled until the next Connect), with
  // nothing sent.
  ClearStatus();
  ApplyState(brindle::window_states::Moment::kDownloadPressed);
  ShowProgressPosition(0);
  AppendStatus(warning->refused_line);
  ShowResult(Result::Fail);
  ApplyState(brindle::window_states::Moment::kJobFinished);
  return false;
}

void CBrindleIAPDlg::OnDownload() {
  calls_->RunPending();  // a removal already told waits there
  if (!brindle::window_states::DownloadAllowed(session_.connected(), runner_.running())) return;
  if (!AskBeforeSending()) return;
  // The question may have let a removal in.
  if (!session_.connected()) return;
  ClearStatus();
  clock_.Start();
  ApplyState(brindle::window_states::Moment::kDownloadPressed);
  ShowResult(Result::Pending);
  ShowProgressPosition(0);
  StartWorker();
}

void CBrindleIAPDlg::StartWorker() {
  // No file chosen, or a remembered name with a zero byte (which the system would cut short
  // and so open another file): the job is given nothing it could open.
  std::filesystem::path image;
  if (image_file_ && image_file_->find('\0') == std::string::npos) image = *image_file_;
  try {
    runner_.Start(session_, {.image = std::move(image),
                             .radio_index = radio_index_,
                             .history = services_.history,
                             .vendor_id = vendor_id_,
                             .product_id = product_id_});
  } catch (const std::system_error& error) {
    log_->Append(brindle::window_words::kWorkerNotStartedLine);
    qCWarning(lcTrace) << "cannot start the worker:" << error.what();
    clock_.Stop();
    ShowResult(Result::Fail);
    ApplyState(brindle::window_states::Moment::kJobFinished);
  }
}

void CBrindleIAPDlg::OnWorkerEnded(bool passed) {
  // Posted work also runs inside handlers (a line written here first serves what is queued),
  // so the end of a job waits for the event loop and never lands in the middle of a command.
  // Dropped with the window, like anything queued for it.
  QMetaObject::invokeMethod(
      this, [this, passed] { FinishDownload(passed); }, Qt::QueuedConnection);
}

void CBrindleIAPDlg::FinishDownload(bool passed) {
  runner_.Join();  // it posted the end as its last act
  const std::shared_ptr<brindle::DeviceConnection> held = session_.connection();
  const bool relinked = held && held != session_.job_connection();
  clock_.Stop();
  // Download stays disabled after a job on the same link; a link made during the job is
  // fresh and may be used now.
  ApplyState(brindle::window_states::AfterJob(relinked));
  // The stop question asks about a job that is no more.
  if (asking_) CloseOpenQuestion();
  emit DownloadEnded(passed);
}

void CBrindleIAPDlg::CloseOpenQuestion() {
  QWidget* question = QApplication::activeModalWidget();
  if (question != nullptr && question != this && question->parentWidget() == this)
    question->close();
}

bool CBrindleIAPDlg::JobWritingToLink() const {
  // A job whose link was closed already is failing on its own; one on an earlier link is
  // not reached by closing this one.
  const std::shared_ptr<brindle::DeviceConnection> held = session_.connection();
  return brindle::window_states::StoppingCutsJobShort(runner_.running(), session_.job_running(),
                                                      held && held == session_.job_connection());
}

CBrindleIAPDlg::StopAnswer CBrindleIAPDlg::AskBeforeStopping() {
  if (!JobWritingToLink()) return StopAnswer::NothingToStop;
  asking_ = true;
  const bool stop = services_.confirm_stop(this);
  asking_ = false;
  // A job that ended, or lost its link, while the question was open has closed it: the
  // command goes on as if no job had been running, whatever the answer.
  if (!JobWritingToLink()) return StopAnswer::NothingToStop;
  return stop ? StopAnswer::Stop : StopAnswer::Keep;
}

void CBrindleIAPDlg::StopAndRelease(StopAnswer answer) {
  // The session writes the stopped line before it closes the link, and nothing if the job
  // has ended meanwhile.
  if (answer == StopAnswer::Stop) session_.StopRunningJob();
  session_.Disconnect();
}

void CBrindleIAPDlg::WaitForWorker() {
  if (!runner_.running()) return;
  // The worker's posts keep being served while it finishes failing.
  QEventLoop loop;
  connect(this, &CBrindleIAPDlg::DownloadEnded, &loop, &QEventLoop::quit);
  while (runner_.running()) loop.exec(QEventLoop::ExcludeUserInputEvents);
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
  StopAndRelease(answer);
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
  StopAndRelease(answer);
  WaitForWorker();
  QDialog::done(result);
}

void CBrindleIAPDlg::ShowAbout() {
  CAboutDlg about(this);
  about.exec();
}
