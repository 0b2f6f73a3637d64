// Enter on a shown window: a focused push button is clicked, anywhere else Enter is OK; no
// button ever becomes the default.
#include <QLineEdit>
#include <QPushButton>

#include "tests/common/param_name.h"
#include "tests/ui/window_fixture.h"

namespace brindle::testing {
namespace {

// Each row moves the focus through one or more control IDs of a shown window, presses its key on
// the last of them and compares the whole effect with one expected outcome. Visibility, dialog
// result, number of file questions and connection are checked for every row, so a key that does
// the button's work and also closes the window fails. The download row needs a connected device
// beforehand and waits for the end of its job.
enum class Outcome { Ok, FileQuestion, Connected, DownloadStarted };

struct EnterRow {
  std::string name;
  std::vector<int> focus;  // focused in this order; Enter goes to the last
  Qt::Key key;
  Outcome outcome;
};
void PrintTo(const EnterRow& row, std::ostream* out) {
  *out << row.name;
}

class EnterTest : public WindowTest, public ::testing::WithParamInterface<EnterRow> {};

TEST_P(EnterTest, DoesWhatTheFocusSays) {
  const EnterRow& row = GetParam();
  Open();
  Show();
  // Connecting is left out of the other rows, which expect connected() to be false unless Enter
  // itself made the connection.
  if (row.outcome == Outcome::DownloadStarted) Click(1038);
  ChooseFile(WriteFile("image.bin", Pattern(2000)));
  // Emptied after ChooseFile() so that the count below covers the key press alone.
  questions_.clear();
  QWidget* target = nullptr;
  for (int id : row.focus) {
    target = Control(id);
    target->setFocus(Qt::TabFocusReason);
    // A disabled control takes no focus; without this stop the key would go to a control that the
    // row did not mean.
    ASSERT_TRUE(target->hasFocus()) << id;
  }
  const Qt::KeyboardModifiers modifiers =
      row.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
  QTest::keyClick(target, row.key, modifiers);

  EXPECT_EQ(window_->isVisible(), row.outcome != Outcome::Ok);
  // A QDialog that has not finished has the result 0.
  EXPECT_EQ(window_->result(), row.outcome == Outcome::Ok ? QDialog::Accepted : 0);
  EXPECT_EQ(questions_.size(), row.outcome == Outcome::FileQuestion ? 1u : 0u);
  EXPECT_EQ(window_->connected(),
            row.outcome == Outcome::Connected || row.outcome == Outcome::DownloadStarted);
  if (row.outcome == Outcome::DownloadStarted) {
    EXPECT_TRUE(window_->download_running());
    bool passed = false;
    ASSERT_TRUE(AwaitDownloadEnd(&passed));
    EXPECT_TRUE(passed) << Pane();
  }
  for (auto* button : window_->findChildren<QPushButton*>()) EXPECT_FALSE(button->isDefault());
}

INSTANTIATE_TEST_SUITE_P(
    Focus, EnterTest,
    ::testing::Values(
        EnterRow{"vendor_id", {1041}, Qt::Key_Return, Outcome::Ok},
        EnterRow{"product_id", {1042}, Qt::Key_Return, Outcome::Ok},
        EnterRow{"path", {1015}, Qt::Key_Return, Outcome::Ok},
        EnterRow{"status_pane", {1008}, Qt::Key_Return, Outcome::Ok},
        EnterRow{"keypad_enter_in_vendor_id", {1041}, Qt::Key_Enter, Outcome::Ok},
        // A button that had the focus does not stay behind as the default.
        EnterRow{"vendor_id_after_load", {1002, 1041}, Qt::Key_Return, Outcome::Ok},
        EnterRow{"product_id_after_connect", {1038, 1042}, Qt::Key_Return, Outcome::Ok},
        EnterRow{"load_button", {1002}, Qt::Key_Return, Outcome::FileQuestion},
        EnterRow{"keypad_enter_on_load", {1002}, Qt::Key_Enter, Outcome::FileQuestion},
        EnterRow{"connect_button", {1038}, Qt::Key_Return, Outcome::Connected},
        EnterRow{"download_button", {1001}, Qt::Key_Return, Outcome::DownloadStarted}),
    ParamName());

}  // namespace
}  // namespace brindle::testing
