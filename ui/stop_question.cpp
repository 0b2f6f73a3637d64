#include "ui/stop_question.h"

#include <QMessageBox>

StopQuestion MessageBoxStopQuestion() {
  return [](QWidget* owner) {
    const QMessageBox::StandardButton answer = QMessageBox::question(
        owner, "BrindleIAP",
        "A download is running. Stopping it now leaves the device partly written.\n\n"
        "Stop anyway?",
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
  };
}
