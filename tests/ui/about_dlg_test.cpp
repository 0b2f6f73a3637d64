// The About box and the ways to reach it.
#include "ui/about_dlg.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "tests/ui/window_fixture.h"
#include "ui/dialog_units.h"

namespace brindle::testing {
namespace {

// The expected pixel sizes go through DialogUnits built from the box's own font, so the layout is
// checked in dialog units and does not depend on the font the platform supplies.
TEST(AboutDlg, ShowsCaptionVersionAndDefaultOk) {
  CAboutDlg about;
  EXPECT_EQ(about.windowTitle(), "About BrindleIAP");
  const auto* version = about.findChild<QLabel*>("aboutVersion");
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(version->text().contains("Version 1.0.0"));
  const auto* ok = about.findChild<QPushButton*>("ctl1");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), "OK");
  EXPECT_TRUE(ok->isDefault());
  const DialogUnits du = DialogUnits::ForFont(about.font());
  EXPECT_EQ(about.size(), QSize(du.X(235), du.Y(55)));
  EXPECT_EQ(ok->geometry(), du.Rect(191, 7, 37, 14));
}

// Answers the next modal dialog with `answer` once it is up; records its caption.
void AnswerModal(QString* caption, const std::function<void(QDialog&)>& answer) {
  // Must be called before the dialog is opened: opening blocks the caller, so the answer has to be
  // waiting already. The zero timer cannot fire until an event loop runs, and the dialog's own
  // loop is the one that runs it.
  QTimer::singleShot(0, qApp, [caption, answer] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // With no dialog up the caption stays empty, and the caller's caption check reports it.
    if (dialog == nullptr) return;
    *caption = dialog->windowTitle();
    answer(*dialog);
  });
}

TEST_F(WindowTest, AboutEntryOpensTheBoxAndOkReturns) {
  Open();
  window_->show();
  const auto actions = window_->actions();
  ASSERT_EQ(actions.size(), 1);
  EXPECT_EQ(actions[0]->text(), "&About BrindleIAP...");
  EXPECT_EQ(actions[0]->shortcut(), QKeySequence(Qt::Key_F1));
  EXPECT_EQ(window_->contextMenuPolicy(), Qt::ActionsContextMenu);

  QString caption;
  AnswerModal(&caption, [](QDialog& d) { d.findChild<QPushButton*>("ctl1")->click(); });
  // The caption is checked next without serving events, so the box must have opened, been answered
  // and closed inside trigger().
  actions[0]->trigger();
  EXPECT_EQ(caption, "About BrindleIAP");
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(Control<QPushButton>(1038)->text(), "Connect");
}

TEST_F(WindowTest, EscapeClosesTheAboutBox) {
  Open();
  window_->show();
  QString caption;
  AnswerModal(&caption, [](QDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); });
  window_->ShowAbout();
  EXPECT_EQ(caption, "About BrindleIAP");
  EXPECT_TRUE(window_->isVisible());
}

}  // namespace
}  // namespace brindle::testing
