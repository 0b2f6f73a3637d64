// Device notices (a kernel without the report ioctls, say) shown in the Status pane as well
// as on standard error. They may arrive on any thread.
#pragma once

#include <QPointer>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/device_connection.h"

class CBrindleIAPDlg;

class DeviceNotices {
 public:
  // The sink to give the device finder; it stays valid after this object is gone.
  brindle::DiagnosticSink Sink() const;

  // Notices go to `window` from now on, or to no window when it is null. Detach before the
  // window is destroyed.
  void Attach(CBrindleIAPDlg* window);

 private:
  struct Target {
    std::mutex mutex;
    CBrindleIAPDlg* window = nullptr;
  };
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
};
