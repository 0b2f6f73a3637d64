#include "winui/main_dialog.h"

#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/config_block.h"
#include "engine/hex_id.h"
#include "engine/image_choices.h"
#include "engine/operator_lines.h"
#include "engine/setup_file.h"
#include "engine/window_words.h"
#include "platform/win32/text_conversion.h"
#include "service/image_checks.h"
#include "service/window_history.h"
#include "winui/resource.h"
#include "winui/setup_memory.h"

namespace winui {

namespace {

using brindle::platform::win32::Utf8;
using brindle::platform::win32::Wide;
using brindle::window_states::Cell;
using brindle::window_states::Moment;

// Calls other threads posted; and the end of a job, which waits for the message loop so that
// it never lands in the middle of a command.
constexpr UINT kCallsMessage = WM_APP + 1;
constexpr UINT kJobEndedMessage = WM_APP + 2;
// Test mode: the report, written once the message that asked for it has been handled.
constexpr UINT kReportMessage = WM_APP + 3;
constexpr UINT_PTR kClockTimer = 1;
constexpr UINT kClockPeriodMs = 1000;

std::wstring WideOf(std::string_view text) {
  return Wide(text);
}

void ApplyCell(HWND control, Cell cell) {
  if (cell != Cell::kUnchanged) EnableWindow(control, cell == Cell::kEnabled ? TRUE : FALSE);
}

// The job's own sinks on the worker thread, beside the progress.
class JobSinks final : public brindle::ImageChoiceSource, public brindle::DebugTrace {
 public:
  explicit JobSinks(std::shared_ptr<std::atomic<int>> radio_index)
      : radio_index_(std::move(radio_index)) {}

  int RadioIndex() override { return radio_index_->load(); }
  void Trace(std::string_view text) override { OutputDebugStringW(WideOf(text).c_str()); }

 private:
  std::shared_ptr<std::atomic<int>> radio_index_;
};

INT_PTR CALLBACK AboutProc(HWND window, UINT message, WPARAM wparam, LPARAM /*lparam*/) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message == WM_COMMAND && (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL)) {
    EndDialog(window, LOWORD(wparam));
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void CBrindleIAPDlg::PaneLog::Append(std::string_view text) {
  if (std::this_thread::get_id() == dialog_thread_) {
    dialog_.box_->RunPending();
    dialog_.AppendStatus(text);
    return;
  }
  dialog_.box_->Post([&dialog = dialog_, line = std::string(text)] { dialog.AppendStatus(line); });
}

void CBrindleIAPDlg::BarProgress::SetRange(std::int64_t upper) {
  upper_ = upper;
  shown_ = -1;
  SetPosition(0);
}

void CBrindleIAPDlg::BarProgress::SetPosition(std::int64_t position) {
  int steps = 0;
  if (upper_ > 0 && position > 0)
    steps = static_cast<int>(std::min<std::int64_t>(position, upper_) * kSteps / upper_);
  if (steps == shown_) return;
  shown_ = steps;
  dialog_.box_->Post([&dialog = dialog_, steps] { dialog.SetProgress(steps); });
}

CBrindleIAPDlg::CBrindleIAPDlg(brindle::DeviceFinder& finder, DialogOptions options)
    : options_(std::move(options)),
      radio_index_(std::make_shared<std::atomic<int>>(brindle::kRadioKvmSystemCode)),
      box_(std::make_shared<PostBox>()),
      log_(*this),
      progress_(*this),
      session_(finder, log_) {}

CBrindleIAPDlg::~CBrindleIAPDlg() {
  // Destroyed without closing: the worker may no longer reach the dialog, only be cut short.
  box_->Close();
  session_.Disconnect();
  if (worker_.joinable()) worker_.join();
}

INT_PTR CBrindleIAPDlg::DoModal(HINSTANCE instance) {
  instance_ = instance;
  return DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_BRINDLEIAP_DIALOG), nullptr, DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CBrindleIAPDlg::DialogProc(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(window, DWLP_USER, lparam);
    reinterpret_cast<CBrindleIAPDlg*>(lparam)->OnInitDialog(window);
    return TRUE;
  }
  auto* dialog = reinterpret_cast<CBrindleIAPDlg*>(GetWindowLongPtrW(window, DWLP_USER));
  return dialog != nullptr ? dialog->OnMessage(message, wparam, lparam) : FALSE;
}

INT_PTR CBrindleIAPDlg::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      OnCommand(LOWORD(wparam), HIWORD(wparam));
      return TRUE;
    case WM_SYSCOMMAND:
      if ((wparam & 0xFFF0) != IDM_ABOUTBOX) return FALSE;
      ShowAbout();
      return TRUE;
    case WM_HELP:  // F1: there is no help file; the About box says what this is
      ShowAbout();
      return TRUE;
    case WM_CLOSE:
      OnClose();
      return TRUE;
    case WM_TIMER:
      if (wparam == kClockTimer) TickClock();
      return TRUE;
    case WM_DEVICECHANGE:
      // Which device went is for the session's own watch to say; its news may already wait
      // here, and is shown before anything else happens.
      if (wparam == DBT_DEVICEREMOVECOMPLETE) box_->RunPending();
      CountDeviceChange(wparam);
      SetWindowLongPtrW(window_, DWLP_MSGRESULT, TRUE);
      return TRUE;
    case WM_NEXTDLGCTL:  // Tab and Shift+Tab; the dialog manager moves the focus
      AskForReport();
      return FALSE;
    case kReportMessage:
      if (!closing_) WriteReport();
      return TRUE;
    case kCallsMessage:
      box_->RunPending();
      return TRUE;
    case kJobEndedMessage:
      box_->RunPending();
      FinishDownload();
      return TRUE;
    case WM_DESTROY:
      if (device_notices_ != nullptr) UnregisterDeviceNotification(device_notices_);
      device_notices_ = nullptr;
      return FALSE;
    default:
      (void)lparam;
      return FALSE;
  }
}

void CBrindleIAPDlg::OnInitDialog(HWND window) {
  window_ = window;
  box_->Attach(window, kCallsMessage);

  app_icon_big_ =
      static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                    GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
  app_icon_small_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME),
                                                  IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                  GetSystemMetrics(SM_CYSMICON), 0));
  SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(app_icon_big_));
  SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(app_icon_small_));

  if (HMENU menu = GetSystemMenu(window_, FALSE)) {
    wchar_t about[128] = {};
    if (LoadStringW(instance_, IDS_ABOUTBOX, about, static_cast<int>(std::size(about))) > 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, about);
    }
  }

  const auto load_icon = [this](int id) {
    return static_cast<HICON>(
        LoadImageW(instance_, MAKEINTRESOURCEW(id), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
  };
  pass_icon_ = load_icon(IDI_PASS);
  fail_icon_ = load_icon(IDI_FAIL);
  pending_icon_ = load_icon(IDI_PENDING);
  folder_icon_ = static_cast<HICON>(
      LoadImageW(instance_, MAKEINTRESOURCEW(IDI_FOLDER), IMAGE_ICON, 16, 16, 0));
  SendDlgItemMessageW(window_, IDC_LOAD, BM_SETIMAGE, IMAGE_ICON,
                      reinterpret_cast<LPARAM>(folder_icon_));
  // The indicator starts without an icon, which shrinks an icon control to nothing: it gets
  // its place back. The result's frame comes before it in the template and so lies above it;
  // the indicator is raised, so that the frame never covers the icon.
  RECT result_place{124, 124, 124 + 20, 124 + 20};
  MapDialogRect(window_, &result_place);
  SetWindowPos(Control(IDC_RESULT), HWND_TOP, result_place.left, result_place.top,
               result_place.right - result_place.left, result_place.bottom - result_place.top,
               SWP_NOACTIVATE);
  ShowResult(Result::kPending);

  // An edit holds 32K characters unless told otherwise; a long session's commentary must not
  // stop at that.
  SendDlgItemMessageW(window_, IDC_STATUS, EM_SETLIMITTEXT, 0, 0);
  SendDlgItemMessageW(window_, IDC_PROGRESS, PBM_SETRANGE32, 0, BarProgress::kSteps);
  CheckRadioButton(window_, IDC_KVM_CODE, IDC_SOFTWARE_CONFIG, IDC_KVM_CODE);
  SetDlgItemTextW(window_, IDC_VID,
                  WideOf(brindle::FormatHexId(brindle::kDefaultVendorId)).c_str());
  SetDlgItemTextW(window_, IDC_PID,
                  WideOf(brindle::FormatHexId(brindle::kDefaultProductId)).c_str());

  const std::wstring no_path = WideOf(brindle::setup_file::kNoPath);
  const std::optional<std::wstring> remembered = SetupMemory(options_.setup_directory).Read();
  if (remembered) {
    image_path_ = *remembered;
    SetDlgItemTextW(window_, IDC_IMAGE_PATH, image_path_.c_str());
    // A remembered "no file" is shown as it is but still stands for no file.
    if (*remembered != no_path && !remembered->empty()) image_file_ = *remembered;
  } else {
    image_path_ = no_path;  // the field stays empty
  }

  ApplyState(Moment::kSetUp);
  if (!options_.report_file.empty()) WriteReport();

  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  device_notices_ = RegisterDeviceNotificationW(
      window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
}

void CBrindleIAPDlg::OnCommand(int id, int code) {
  HandleCommand(id, code);
  const bool button = id == IDC_CONNECT || id == IDC_LOAD || id == IDC_DOWNLOAD;
  if (button && code == BN_CLICKED && !options_.report_file.empty() && !closing_) WriteReport();
}

void CBrindleIAPDlg::HandleCommand(int id, int code) {
  switch (id) {
    case IDC_CONNECT:
      if (code == BN_CLICKED) OnConnect();
      break;
    case IDC_LOAD:
      if (code == BN_CLICKED) OnLoadFile();
      break;
    case IDC_DOWNLOAD:
      if (code == BN_CLICKED) OnDownload();
      break;
    case IDC_VID:
    case IDC_PID:
      if (code == EN_CHANGE) OnIdChanged(id);
      break;
    case IDC_KVM_CODE:
    case IDC_BOOTLOADER_CODE:
    case IDC_SOFTWARE_CONFIG:
      if (code == BN_CLICKED && IsDlgButtonChecked(window_, id) == BST_CHECKED)
        radio_index_->store(id - IDC_KVM_CODE);
      break;
    case IDOK:
    case IDCANCEL:
      OnEndByKey(id);
      break;
    default:
      break;
  }
}

void CBrindleIAPDlg::ApplyState(Moment moment) {
  const brindle::window_states::Row& row = brindle::window_states::RowFor(moment);
  ApplyCell(Control(IDC_IMAGE_PATH), row.path);
  ApplyCell(Control(IDC_LOAD), row.load);
  ApplyCell(Control(IDC_DOWNLOAD), row.download);
  ApplyCell(Control(IDC_CONNECT), row.connect);
  if (row.connect_text != nullptr)
    SetDlgItemTextW(window_, IDC_CONNECT, WideOf(row.connect_text).c_str());
}

void CBrindleIAPDlg::ShowResult(Result result) {
  const HICON icon = result == Result::kPass   ? pass_icon_
                     : result == Result::kFail ? fail_icon_
                                               : pending_icon_;
  SendDlgItemMessageW(window_, IDC_RESULT, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  shown_result_ = result;
}

void CBrindleIAPDlg::SetProgress(int steps) {
  SendDlgItemMessageW(window_, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(steps), 0);
}

void CBrindleIAPDlg::AppendStatus(std::string_view text) {
  // At the caret, replacing a selection, as the pane has always taken its text.
  SendDlgItemMessageW(window_, IDC_STATUS, EM_REPLACESEL, FALSE,
                      reinterpret_cast<LPARAM>(WideOf(text).c_str()));
}

void CBrindleIAPDlg::ClearStatus() {
  // What other threads posted for the pane belongs to the text being emptied.
  box_->RunPending();
  SetDlgItemTextW(window_, IDC_STATUS, L"");
}

void CBrindleIAPDlg::StartClock() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  clock_.Start(now.wSecond);
  SetDlgItemTextW(window_, IDC_TIME_COST, WideOf(clock_.Text()).c_str());
  SetTimer(window_, kClockTimer, kClockPeriodMs, nullptr);
}

void CBrindleIAPDlg::TickClock() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  clock_.Tick(now.wSecond);
  SetDlgItemTextW(window_, IDC_TIME_COST, WideOf(clock_.Text()).c_str());
}

void CBrindleIAPDlg::StopClock() {
  KillTimer(window_, kClockTimer);
}

std::wstring CBrindleIAPDlg::ControlText(int id) const {
  const int length = GetWindowTextLengthW(Control(id));
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(Control(id), text.data(), length + 1)));
  return text;
}

void CBrindleIAPDlg::OnIdChanged(int id) {
  const std::uint32_t value = brindle::ParseHexId(Utf8(ControlText(id)));
  (id == IDC_VID ? vendor_id_ : product_id_) = value;
}

void CBrindleIAPDlg::OnConnect() {
  if (session_.connected()) {
    Disconnect();
    return;
  }
  ClearStatus();
  // The removal news may come on any thread; the controls change on this one.
  const bool found = session_.Connect(
      vendor_id_, product_id_, [box = box_, this] { box->Post([this] { OnDeviceRemoved(); }); });
  if (!found) {
    ApplyState(Moment::kDeviceNotFound);
    return;
  }
  if (!session_.connected()) return;  // gone again at once: its removal news sets the controls
  const bool job_running = worker_.joinable();
  // One job per link at a time: the new link waits for the old job to finish failing.
  if (job_running) log_.Append(brindle::window_words::kJobStillEndingLine);
  ApplyState(brindle::window_states::AfterDeviceFound(job_running));
}

void CBrindleIAPDlg::Disconnect() {
  const StopAnswer answer = AskBeforeStopping();
  // A removal while the question was open has disconnected already.
  if (answer == StopAnswer::kKeep || !session_.connected()) return;
  ClearStatus();
  StopAndRelease(answer);
  log_.Append(brindle::kDisconnectLine);
  ApplyState(Moment::kDisconnected);
}

void CBrindleIAPDlg::OnDeviceRemoved() {
  // The session has let go of the device and said so; a link made since then stays.
  if (session_.connected()) return;
  ApplyState(Moment::kDisconnected);
  AskForReport();
}

void CBrindleIAPDlg::CountDeviceChange(WPARAM change) {
  if (change == DBT_DEVICEARRIVAL) ++device_changes_.arrived;
  if (change == DBT_DEVICEREMOVECOMPLETE) ++device_changes_.removed;
  if (change == DBT_DEVICEARRIVAL || change == DBT_DEVICEREMOVECOMPLETE) AskForReport();
}

void CBrindleIAPDlg::AskForReport() {
  if (!options_.report_file.empty()) PostMessageW(window_, kReportMessage, 0, 0);
}

void CBrindleIAPDlg::OnLoadFile() {
  const auto& filter = brindle::window_words::FileFilterFor(radio_index_->load());
  // The dialog's notation: description, pattern, each ended by a zero, and a closing zero.
  std::wstring filters = WideOf(filter.description);
  filters.push_back(L'\0');
  filters += WideOf(filter.pattern);
  filters.push_back(L'\0');
  const std::wstring extension = WideOf(filter.extension);
  std::vector<wchar_t> chosen(32768, L'\0');

  OPENFILENAMEW request{};
  request.lStructSize = sizeof request;
  request.hwndOwner = window_;
  request.lpstrFilter = filters.c_str();
  request.lpstrFile = chosen.data();
  request.nMaxFile = static_cast<DWORD>(chosen.size());
  request.lpstrDefExt = extension.c_str();
  request.Flags = OFN_FILEMUSTEXIST | OFN_READONLY | OFN_HIDEREADONLY | OFN_EXPLORER;
  if (!GetOpenFileNameW(&request)) return;
  image_path_ = chosen.data();
  image_file_ = std::filesystem::path(image_path_);
  SetDlgItemTextW(window_, IDC_IMAGE_PATH, image_path_.c_str());
}

bool CBrindleIAPDlg::AskBeforeSending() {
  if (!image_file_) return true;
  const brindle::ImageChoice* choice = brindle::ImageChoiceOfIndex(radio_index_->load());
  // Asked in the words the command line refuses the same file with.
  const auto warning = brindle::service::QuestionBeforeSending(
      *image_file_, choice != nullptr && choice->configuration);
  if (!warning) return true;
  const int answer = MessageBoxW(window_, WideOf(warning->question).c_str(),
                                 WideOf(brindle::window_words::kQuestionCaption).c_str(),
                                 MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
  if (answer == IDYES) return true;
  // Ended as a failed download ends (Download stays disabled until the next Connect), with
  // nothing sent.
  ClearStatus();
  ApplyState(Moment::kDownloadPressed);
  SetProgress(0);
  AppendStatus(warning->refused_line);
  ShowResult(Result::kFail);
  ApplyState(Moment::kJobFinished);
  return false;
}

void CBrindleIAPDlg::OnDownload() {
  box_->RunPending();  // a removal already told waits there
  if (!brindle::window_states::DownloadAllowed(session_.connected(), worker_.joinable())) return;
  if (!AskBeforeSending()) return;
  if (!session_.connected()) return;  // the question may have let a removal in
  ClearStatus();
  StartClock();
  ApplyState(Moment::kDownloadPressed);
  ShowResult(Result::kPending);
  SetProgress(0);
  StartWorker();
}

void CBrindleIAPDlg::StartWorker() {
  // No file chosen: the job is given nothing it could open, and says so.
  JobStart job{.image = image_file_.value_or(std::filesystem::path()),
               .vendor_id = vendor_id_,
               .product_id = product_id_};
  try {
    worker_ = std::jthread([this, job = std::move(job)] { RunJob(job); });
    job_to_finish_ = true;
  } catch (const std::system_error&) {
    log_.Append(brindle::window_words::kWorkerNotStartedLine);
    StopClock();
    ShowResult(Result::kFail);
    ApplyState(Moment::kJobFinished);
  }
}

void CBrindleIAPDlg::RunJob(const JobStart& job) {
  JobSinks sinks(radio_index_);
  brindle::ConfigBlock config_block;
  const auto record = options_.history ? options_.history->Begin(job.image) : nullptr;
  const brindle::DownloadRequest request{
      .image = job.image,
      .image_choice = sinks,
      .progress = progress_,
      .trace = sinks,
      .config_block = config_block,
      .image_read = record.get(),
  };
  const brindle::DownloadOutcome outcome = session_.Run(request);
  const bool passed = outcome.passed();
  box_->Post([this, passed] { ShowResult(passed ? Result::kPass : Result::kFail); });
  // After the result is shown: what the job left unread is read for the digest.
  if (record) {
    record->Finish(outcome, session_.job_connection().get(), radio_index_->load(), job.vendor_id,
                   job.product_id, config_block.Bytes());
  }
  namespace words = brindle::window_words;
  tones_.Play(passed ? std::span<const words::Tone>(words::kPassTones)
                     : std::span<const words::Tone>(words::kFailTones));
  box_->Post([window = window_] { PostMessageW(window, kJobEndedMessage, 0, 0); });
}

void CBrindleIAPDlg::FinishDownload() {
  // Once a job: its end is posted, and also taken at once by a close that waited for it.
  if (!job_to_finish_) return;
  job_to_finish_ = false;
  if (worker_.joinable()) worker_.join();  // it posted the end as its last act
  const std::shared_ptr<brindle::DeviceConnection> held = session_.connection();
  const bool relinked = held && held != session_.job_connection();
  StopClock();
  ApplyState(brindle::window_states::AfterJob(relinked));
  // The stop question asks about a job that is no more.
  if (asking_) CloseOpenQuestion();
  if (!options_.report_file.empty()) WriteReport();
}

bool CBrindleIAPDlg::JobWritingToLink() const {
  const std::shared_ptr<brindle::DeviceConnection> held = session_.connection();
  return brindle::window_states::StoppingCutsJobShort(worker_.joinable(), session_.job_running(),
                                                      held && held == session_.job_connection());
}

CBrindleIAPDlg::StopAnswer CBrindleIAPDlg::AskBeforeStopping() {
  if (!JobWritingToLink()) return StopAnswer::kNothingToStop;
  asking_ = true;
  const int answer = MessageBoxW(window_, WideOf(brindle::window_words::kStopQuestion).c_str(),
                                 WideOf(brindle::window_words::kQuestionCaption).c_str(),
                                 MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
  asking_ = false;
  // A job that ended, or lost its link, while the question was open has closed it: the
  // command goes on as if no job had been running, whatever the answer.
  if (!JobWritingToLink()) return StopAnswer::kNothingToStop;
  return answer == IDYES ? StopAnswer::kStop : StopAnswer::kKeep;
}

void CBrindleIAPDlg::CloseOpenQuestion() {
  struct Search {
    HWND owner;
    HWND found;
  } search{window_, nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND candidate, LPARAM context) -> BOOL {
        auto* s = reinterpret_cast<Search*>(context);
        if (candidate == s->owner || GetWindow(candidate, GW_OWNER) != s->owner) return TRUE;
        s->found = candidate;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  // As if the operator had said No: the command then finds nothing left to stop.
  if (search.found != nullptr) PostMessageW(search.found, WM_COMMAND, IDNO, 0);
}

void CBrindleIAPDlg::StopAndRelease(StopAnswer answer) {
  // The session writes the stopped line before it closes the link, and nothing if the job
  // has ended meanwhile.
  if (answer == StopAnswer::kStop) session_.StopRunningJob();
  session_.Disconnect();
}

void CBrindleIAPDlg::WaitForWorker() {
  if (!worker_.joinable()) return;
  // The link is closed, so the job fails at its next report; it posts and never waits for the
  // dialog, so joining here cannot block it.
  worker_.join();
  box_->RunPending();
  FinishDownload();
}

void CBrindleIAPDlg::OnClose() {
  if (closing_ || asking_) return;
  const StopAnswer answer = AskBeforeStopping();
  if (answer == StopAnswer::kKeep) return;
  closing_ = true;
  OutputDebugStringW(L"-->OnClose\n");
  StopAndRelease(answer);
  WaitForWorker();
  const SetupMemory memory(options_.setup_directory);
  if (!memory.Write(image_file_ ? image_file_->wstring() : WideOf(brindle::setup_file::kNoPath)))
    OutputDebugStringW((L"cannot write " + memory.file_path().wstring() + L"\n").c_str());
  EndWith(IDCANCEL);
}

void CBrindleIAPDlg::OnEndByKey(int result) {
  if (asking_ || closing_) return;
  // Enter and Escape end the dialog without the close handler, and without writing the
  // remembered path; a running job is still ended first, once the operator agrees.
  const StopAnswer answer = AskBeforeStopping();
  if (answer == StopAnswer::kKeep) return;
  StopAndRelease(answer);
  WaitForWorker();
  EndWith(result);
}

void CBrindleIAPDlg::EndWith(INT_PTR result) {
  StopClock();
  if (!options_.report_file.empty()) WriteReport();
  box_->Close();
  EndDialog(window_, result);
}

void CBrindleIAPDlg::ShowAbout() {
  DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_ABOUTBOX), window_, AboutProc, 0);
}

void CBrindleIAPDlg::WriteReport() {
  // One line a control: ID, enabled, checked, where it sits in the client area, text (line
  // ends written as \r and \n). Written beside and then renamed, so that a reader never sees
  // half of it.
  std::filesystem::path partial = options_.report_file;
  partial += L".part";
  std::ofstream report(partial, std::ios::binary | std::ios::trunc);
  const int ids[] = {IDC_IMAGE_PATH,      IDC_LOAD,    IDC_DOWNLOAD, IDC_TIME_COST,
                     IDC_STATUS,          IDC_RESULT,  IDC_KVM_CODE, IDC_BOOTLOADER_CODE,
                     IDC_SOFTWARE_CONFIG, IDC_CONNECT, IDC_VID,      IDC_PID};
  for (int id : ids) {
    std::string text;
    for (char c : Utf8(ControlText(id))) {
      if (c == '\r') {
        text += "\\r";
      } else if (c == '\n') {
        text += "\\n";
      } else {
        text += c;
      }
    }
    const HWND control = Control(id);
    RECT place{};
    GetWindowRect(control, &place);
    MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&place), 2);
    report << id << ' ' << (IsWindowEnabled(control) ? "enabled" : "disabled") << ' '
           << (IsDlgButtonChecked(window_, id) == BST_CHECKED ? "checked" : "-") << ' '
           << place.left << ',' << place.top << ',' << place.right << ',' << place.bottom << ' '
           << text << '\n';
  }
  const char* result = shown_result_ == Result::kPass   ? "pass"
                       : shown_result_ == Result::kFail ? "fail"
                                                        : "pending";
  report << IDC_RESULT << " result " << result << '\n';
  report << IDC_PROGRESS << " progress "
         << SendDlgItemMessageW(window_, IDC_PROGRESS, PBM_GETPOS, 0, 0) << '/'
         << BarProgress::kSteps << '\n';
  const HWND focus = GetFocus();
  if (focus != nullptr && IsChild(window_, focus)) {
    report << "focus " << GetDlgCtrlID(focus) << '\n';
  } else {
    report << "focus -\n";
  }
  report << "devicechange arrived " << device_changes_.arrived << " removed "
         << device_changes_.removed << '\n';
  // Tells one report from the next, which a file's time or inode would not.
  report << "serial " << ++report_serial_ << '\n';
  report << "end\n";
  report.close();
  MoveFileExW(partial.c_str(), options_.report_file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace winui
