/*
 * Checks how diagnostics raised on a worker thread reach the window's text pane. A sink taken from
 * the notices object is called directly, and what it delivers depends on the window attached at
 * that time and on the kind of diagnostic.
 */
#include "ui/device_notices.h"

#include <thread>

#include "window_fixture.h"

namespace brindle::testing {
namespace {

class DeviceNoticesTest : public WindowTest {};

TEST_F(DeviceNoticesTest, NoticeFromAnotherThreadLandsInThePane) {
  Open();
  DeviceNotices notices;
  notices.Attach(window_.get());
  const DiagnosticSink sink = notices.Sink();
  std::thread job([&sink] {
    sink(DiagnosticKind::Detail, "HIDIOCGINPUT on /dev/hidraw0: Input/output error");
    sink(DiagnosticKind::Notice, "ERROR: this kernel lacks the HID report ioctls");
  });
  // Joining blocks the window's thread, so the sink must return without waiting for the pane to be
  // updated.
  job.join();
  ASSERT_TRUE(AwaitPane("ERROR: this kernel lacks the HID report ioctls\r\n"));
  EXPECT_EQ(Pane().find("Input/output error"), std::string::npos) << "details stay off the pane";
  notices.Attach(nullptr);
}

TEST_F(DeviceNoticesTest, DetachedNoticesReachNoWindow) {
  Open();
  DeviceNotices notices;
  const DiagnosticSink sink = notices.Sink();
  notices.Attach(window_.get());
  notices.Attach(nullptr);
  sink(DiagnosticKind::Notice, "ERROR: late notice");
  QCoreApplication::processEvents();
  EXPECT_EQ(Pane().find("late notice"), std::string::npos);
}

}  // namespace
}  // namespace brindle::testing
