#include "ui/device_notices.h"

#include <QMetaObject>
#include <cstdio>
#include <string>

#include "ui/main_window.h"

brindle::DiagnosticSink DeviceNotices::Sink() const {
  return [target = target_](brindle::DiagnosticKind kind, std::string_view text) {
    std::fprintf(stderr, "brindleiap: %.*s\n", static_cast<int>(text.size()), text.data());
    // Details (each failed call's cause) would flood the pane during a removal; the job's
    // own lines already say what failed there.
    if (kind == brindle::DiagnosticKind::Detail) return;
    std::lock_guard lock(target->mutex);
    if (target->window == nullptr) return;
    // Queued to the window's thread; dropped by Qt if the window goes first.
    QMetaObject::invokeMethod(
        target->window,
        [window = target->window, line = std::string(text) + "\r\n"] {
          window->AppendStatus(line);
        },
        Qt::QueuedConnection);
  };
}

void DeviceNotices::Attach(CBrindleIAPDlg* window) {
  std::lock_guard lock(target_->mutex);
  target_->window = window;
}
