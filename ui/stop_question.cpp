/*
 * Builds the operator questions as callables that capture nothing, so one can be stored and asked
 * repeatedly. Calling one opens a modal Yes/No box over the owner and blocks until it is answered,
 * while a nested event loop keeps delivering events; a caller must therefore recheck its own state
 * afterwards. Only an explicit Yes gives true, so Enter on the default button or closing the box
 * leaves things as they are.
 */
#include "ui/stop_question.h"

#include <QMessageBox>

#include "engine/window_words.h"

StopQuestion MessageBoxStopQuestion() {
  return [](QWidget* owner) {
    using namespace brindle::window_words;
    // Passing the size along with the data means the text need not be null-terminated.
    const QMessageBox::StandardButton answer = QMessageBox::question(
        owner, QString::fromUtf8(kQuestionCaption.data(), kQuestionCaption.size()),
        QString::fromUtf8(kStopQuestion.data(), kStopQuestion.size()),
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
  // The caption is fixed, but the caller words the question at each call.
  return [](QWidget* owner, const QString& question) {
    const auto caption = brindle::window_words::kQuestionCaption;
    return QMessageBox::question(
               owner, QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())),
               question, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
  };
}
