#include "ui/app.h"

#include <QIcon>

#include "engine/brindleiap_version.h"
#include "ui/resources.h"

CBrindleIAPApp::CBrindleIAPApp(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("brindleiap");
  // No display name: Qt would append it to every title bar ("... — BrindleIAP"), and the
  // window's caption is its own title alone.
  setApplicationVersion(brindle::kVersion);
  setDesktopFileName("brindleiap");
  InitUiResources();
  setWindowIcon(QIcon(":/icons/brindleiap.png"));
}

bool CBrindleIAPApp::PlatformAvailable() {
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
         !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int CBrindleIAPApp::RunMainWindow(CBrindleIAPDlg& window) {
  window.exec();
  return 0;
}
