/*
 * Returns a function that builds a new modal dialog on each call and blocks until the operator has
 * answered it.
 */
#include "ui/file_chooser.h"

#include <QFileDialog>

FileChooser DialogFileChooser() {
  return [](QWidget* owner, const QString& filter, const QString& default_suffix) {
    QFileDialog dialog(owner);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(filter);
    dialog.setDefaultSuffix(default_suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().constFirst();
  };
}
