/*
 * Builds a fixed-size dialog in its constructor, scaling the window and widget sizes from dialog
 * units so that the layout follows the font in use. The widgets are children of the dialog, which
 * deletes them, and the OK button, also the default for Enter, closes it through accept.
 */
#include "ui/about_dlg.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "engine/brindleiap_version.h"
#include "ui/dialog_units.h"
#include "ui/resources.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  InitUiResources();
  setWindowTitle("About BrindleIAP");
  setFont(DialogFont("MS Sans Serif"));
  // Must come after setFont: the units are measured from the dialog's current font, and earlier
  // they would follow the inherited one.
  const DialogUnits du = DialogUnits::ForFont(font());
  setFixedSize(du.X(235), du.Y(55));

  auto* icon = new QLabel(this);
  icon->setObjectName("aboutIcon");
  icon->setGeometry(du.Rect(11, 7, 20, 20));
  icon->setPixmap(QIcon(":/icons/brindleiap.png").pixmap(du.Rect(11, 7, 20, 20).size()));

  auto* version = new QLabel(QString("BrindleIAP Version ") + brindle::kVersion, this);
  version->setObjectName("aboutVersion");
  version->setGeometry(du.Rect(40, 10, 148, 15));
  version->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* notice = new QLabel("Copyright (C) The BrindleIAP developers", this);
  notice->setObjectName("aboutNotice");
  notice->setGeometry(du.Rect(40, 32, 181, 10));
  notice->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("ctl1");
  ok->setGeometry(du.Rect(191, 7, 37, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
