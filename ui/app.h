// The application object: the platform, then the main window, modally.
#pragma once

#include <QApplication>

#include "ui/main_window.h"

class CBrindleIAPApp : public QApplication {
  Q_OBJECT

 public:
  CBrindleIAPApp(int& argc, char** argv);

  // Whether a window system can be reached at all; QApplication itself cannot report that
  // failure, it aborts.
  static bool PlatformAvailable();

  // Shows the main window and returns when it has been closed.
  int RunMainWindow(CBrindleIAPDlg& window);
};
