// The questions before a command that the operator may not mean: stopping a running download,
// sending a file that looks wrong. Behind functions so that tests can answer them.
#pragma once

#include <functional>

class QWidget;
class QString;

// True when the operator wants the download stopped.
using StopQuestion = std::function<bool(QWidget* owner)>;

// Asks with a message box owned by `owner`; No is the default answer.
StopQuestion MessageBoxStopQuestion();

// The station's question before its running downloads are stopped; No is the default.
StopQuestion MessageBoxStationStopQuestion();

// Before a new line clears the counts of the finished one; No is the default.
StopQuestion MessageBoxRestartQuestion();

// True when the operator wants `question` ("... Send it anyway?") answered Yes.
using SendQuestion = std::function<bool(QWidget* owner, const QString& question)>;

// Asks with a message box owned by `owner`; No is the default answer.
SendQuestion MessageBoxSendQuestion();
