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

StopQuestion MessageBoxStationStopQuestion() {
  return [](QWidget* owner) {
    const QMessageBox::StandardButton answer = QMessageBox::question(
        owner, "BrindleIAP Station",
        "Downloads are running. Stopping them now leaves those devices partly written.\n\n"
        "Stop them anyway?",
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
  };
}

StopQuestion MessageBoxRestartQuestion() {
  return [](QWidget* owner) {
    return QMessageBox::question(owner, "BrindleIAP Station",
                                 "Start a new line? The counts of the last one are cleared.",
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  };
}

SendQuestion MessageBoxSendQuestion() {
  return [](QWidget* owner, const QString& question) {
    return QMessageBox::question(owner, "BrindleIAP", question, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  };
}
