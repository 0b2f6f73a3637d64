// The file-open question, behind a function so that tests can answer it.
#pragma once

#include <QString>
#include <functional>

class QWidget;

// The chosen full path, or an empty string when the operator cancelled.
using FileChooser =
    std::function<QString(QWidget* owner, const QString& filter, const QString& default_suffix)>;

// Asks with the platform's file dialog; only existing files can be chosen.
FileChooser DialogFileChooser();
