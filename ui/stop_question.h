// The question before a command cuts a running download short, behind a function so that
// tests can answer it.
#pragma once

#include <functional>

class QWidget;

// True when the operator wants the download stopped.
using StopQuestion = std::function<bool(QWidget* owner)>;

// Asks with a message box owned by `owner`; No is the default answer.
StopQuestion MessageBoxStopQuestion();
