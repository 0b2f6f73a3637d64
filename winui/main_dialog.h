// The operator window on Windows: a dialog from the resource template, the download on a
// worker thread that posts to the dialog, the clock on a window timer, device changes through
// the dialog's own notifications, and the last path in setup.dat.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/device_connection.h"
#include "engine/download_session.h"
#include "engine/elapsed_count.h"
#include "engine/job_sinks.h"
#include "engine/window_states.h"
#include "winui/beep_tones.h"
#include "winui/post_box.h"

namespace brindle::service {
class WindowHistory;
}

namespace winui {

struct DialogOptions {
  std::filesystem::path setup_directory;
  std::shared_ptr<brindle::service::WindowHistory> history;  // none: downloads are not recorded
  // For tests: the controls' texts and states, the focus and the device notifications seen are
  // written here at set-up, after each button, Tab, job, device notification and removal, and
  // when the dialog ends.
  std::filesystem::path report_file;
};

class CBrindleIAPDlg {
 public:
  CBrindleIAPDlg(brindle::DeviceFinder& finder, DialogOptions options);
  ~CBrindleIAPDlg();
  CBrindleIAPDlg(const CBrindleIAPDlg&) = delete;
  CBrindleIAPDlg& operator=(const CBrindleIAPDlg&) = delete;

  INT_PTR DoModal(HINSTANCE instance);

  // Device-layer notices, from any thread: they go to the Status pane.
  void Notice(std::string_view text) { log_.Append(text); }

 private:
  enum class Result { kPending, kPass, kFail };
  enum class StopAnswer { kNothingToStop, kStop, kKeep };

  // The Status pane as the session's log: at once on the dialog's thread (after what other
  // threads posted before it, so that the order holds), posted from any other.
  class PaneLog final : public brindle::StatusLog {
   public:
    explicit PaneLog(CBrindleIAPDlg& dialog)
        : dialog_(dialog), dialog_thread_(std::this_thread::get_id()) {}
    void Append(std::string_view text) override;

   private:
    CBrindleIAPDlg& dialog_;
    std::thread::id dialog_thread_;
  };

  // The bar in steps of a thousandth, posted only when the step changes: a job reports every
  // block, far more often than a bar can be drawn. Used on the worker's thread only.
  class BarProgress final : public brindle::ProgressSink {
   public:
    static constexpr int kSteps = 1000;
    explicit BarProgress(CBrindleIAPDlg& dialog) : dialog_(dialog) {}
    void SetRange(std::int64_t upper) override;
    void SetPosition(std::int64_t position) override;

   private:
    CBrindleIAPDlg& dialog_;
    std::int64_t upper_ = 0;
    int shown_ = -1;
  };

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR OnMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void OnInitDialog(HWND window);
  void OnCommand(int id, int code);
  void HandleCommand(int id, int code);
  void OnSysCommand(WPARAM command);

  void OnConnect();
  void Disconnect();
  void OnDeviceRemoved();
  void OnLoadFile();
  void OnDownload();
  void OnIdChanged(int id);
  void OnClose();
  void OnEndByKey(int result);
  void ShowAbout();

  bool AskBeforeSending();
  bool JobWritingToLink() const;
  StopAnswer AskBeforeStopping();
  void CloseOpenQuestion();
  void StopAndRelease(StopAnswer answer);
  void WaitForWorker();
  void StartWorker();
  // What a job takes from the dialog when it starts: the worker reads no control.
  struct JobStart {
    std::filesystem::path image;  // empty when there is nothing that could be opened
    std::uint32_t vendor_id = 0;  // the IDs the device was found by, for the record
    std::uint32_t product_id = 0;
  };
  void RunJob(const JobStart& job);  // on the worker
  void FinishDownload();

  void ApplyState(brindle::window_states::Moment moment);
  void ShowResult(Result result);
  void SetProgress(int steps);
  void AppendStatus(std::string_view text);
  void ClearStatus();
  void StartClock();
  void TickClock();
  void StopClock();
  void EndWith(INT_PTR result);
  void CountDeviceChange(WPARAM change);
  // Test mode: writes the report once the message being handled is done; else nothing.
  void AskForReport();
  void WriteReport();

  std::wstring ControlText(int id) const;
  HWND Control(int id) const { return GetDlgItem(window_, id); }

  DialogOptions options_;
  HINSTANCE instance_ = nullptr;
  HWND window_ = nullptr;
  HDEVNOTIFY device_notices_ = nullptr;
  HICON app_icon_big_ = nullptr;
  HICON app_icon_small_ = nullptr;
  HICON folder_icon_ = nullptr;
  HICON pass_icon_ = nullptr;
  HICON fail_icon_ = nullptr;
  HICON pending_icon_ = nullptr;
  Result shown_result_ = Result::kPending;

  std::wstring image_path_;                          // as 1015 shows it
  std::optional<std::filesystem::path> image_file_;  // none while no file was chosen
  std::uint32_t vendor_id_ = brindle::kDefaultVendorId;
  std::uint32_t product_id_ = brindle::kDefaultProductId;
  // Written on the dialog's thread when the choice changes, read by the job before every
  // handshake attempt.
  std::shared_ptr<std::atomic<int>> radio_index_;
  brindle::ElapsedCount clock_;

  std::shared_ptr<PostBox> box_;
  PaneLog log_;
  BarProgress progress_;
  BeepTones tones_;
  // Declared after the log it writes to; ends before it.
  brindle::DownloadSession session_;
  std::jthread worker_;
  int report_serial_ = 0;
  struct {
    int arrived = 0;
    int removed = 0;
  } device_changes_;  // device notifications that reached the dialog, for the report
  bool job_to_finish_ = false;
  bool closing_ = false;
  bool asking_ = false;  // the stop question is open
};

}  // namespace winui
