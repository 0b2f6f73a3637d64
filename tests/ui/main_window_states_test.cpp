// Control states, ID parsing, focus order and the Status pane of the main window.
#include <QLineEdit>
#include <QPushButton>
#include <QTextCursor>
#include <functional>

#include "tests/common/param_name.h"
#include "tests/ui/window_fixture.h"

namespace brindle::testing {
namespace {

// Brings the window to a chosen moment by clicks and edits through the fixture, then compares what
// the controls show or allow. Connection and download moments are table rows, each with a scenario
// for Open() and a function that performs the steps; the ID texts form a second table. The
// remaining tests cover focus and the Status pane, whose text is compared exactly, including its
// "\r\n" line ends. Steps that download have to connect and choose a file first, and wait for the
// end unless the running state is what they test.
struct ControlStates {
  bool path = false;
  bool load = false;
  bool download = false;
  QString connect_text;
};

struct StateRow {
  std::string name;
  std::string scenario;
  // Gets the fixture as an argument, so that free functions and lambdas without captures can drive
  // the window through its public members.
  std::function<void(WindowTest&)> steps;
  ControlStates expected;
};
void PrintTo(const StateRow& row, std::ostream* out) {
  *out << row.name;
}

void Connect(WindowTest& test) {
  test.Click(1038);
}

// Returns without waiting, so a row can look at the controls while the download is still running.
// Connecting comes first because Download is disabled until a device is found.
void StartDownload(WindowTest& test) {
  test.Click(1038);
  test.ChooseFile(test.WriteFile("image.bin", Pattern(3000)));
  test.Click(1001);
}

// A failed ASSERT in a helper leaves only the helper; the failure is recorded, but the test that
// called it goes on to its own checks.
void DownloadToTheEnd(WindowTest& test) {
  StartDownload(test);
  ASSERT_TRUE(test.AwaitDownloadEnd());
}

class ControlStateTest : public WindowTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(ControlStateTest, MatchesTheRow) {
  const StateRow& row = GetParam();
  Open(row.scenario);
  row.steps(*this);
  EXPECT_EQ(Control(1015)->isEnabled(), row.expected.path);
  EXPECT_EQ(Control(1002)->isEnabled(), row.expected.load);
  EXPECT_EQ(Control(1001)->isEnabled(), row.expected.download);
  EXPECT_TRUE(Control(1038)->isEnabled());  // never disabled
  EXPECT_EQ(Control<QPushButton>(1038)->text(), row.expected.connect_text);
  // Nothing else ever changes its enabled state.
  for (int id : {1034, 1035, 1036, 1041, 1042}) EXPECT_TRUE(Control(id)->isEnabled()) << id;
}

// Download is enabled only between a successful Connect and the press of Download: a finished job
// leaves it disabled even though the device is still connected. The path and load controls are
// disabled only while the job runs. Removal of the device also ends the connection, so the button
// reads "Connect" again, unlike after a job that merely failed.
INSTANTIATE_TEST_SUITE_P(
    Moments, ControlStateTest,
    ::testing::Values(
        StateRow{"window_setup", "", [](WindowTest&) {}, {true, true, false, "Connect"}},
        StateRow{"connect_found", "", Connect, {true, true, true, "Disconnect"}},
        StateRow{"connect_not_found",
                 "",
                 [](WindowTest& test) {
                   // Any ID other than the default 7A3E will do here, as the virtual device is
                   // found under that one.
                   test.Control<QLineEdit>(1041)->setText("1234");
                   test.Click(1038);
                 },
                 {true, true, false, "Connect"}},
        StateRow{"disconnect",
                 "",
                 [](WindowTest& test) {
                   test.Click(1038);
                   test.Click(1038);
                 },
                 {true, true, false, "Connect"}},
        StateRow{
            "download_pressed", "latency=1", StartDownload, {false, false, false, "Disconnect"}},
        StateRow{"job_passed", "", DownloadToTheEnd, {true, true, false, "Disconnect"}},
        StateRow{
            "job_failed", "error-after=1", DownloadToTheEnd, {true, true, false, "Disconnect"}},
        StateRow{
            "device_removed", "remove-at=1", DownloadToTheEnd, {true, true, false, "Connect"}}),
    ParamName());

struct IdRow {
  std::string name;
  QString text;
  std::uint32_t expected;
};
void PrintTo(const IdRow& row, std::ostream* out) {
  *out << row.name;
}

class IdEditTest : public WindowTest, public ::testing::WithParamInterface<IdRow> {};

// The values must be up to date right after setText(), with no Enter, change of focus or Connect
// in between. Both fields get the same text, so they have to follow the same rules.
TEST_P(IdEditTest, ParsesTheTextOnEveryChange) {
  Open();
  Control<QLineEdit>(1041)->setText(GetParam().text);
  Control<QLineEdit>(1042)->setText(GetParam().text);
  EXPECT_EQ(window_->vendor_id(), GetParam().expected);
  EXPECT_EQ(window_->product_id(), GetParam().expected);
}

// Hex digits are read from the front up to the first other character: "5C21zz" gives 0x5C21,
// "0x7A3E" stops at the x and gives 0, and a leading space gives 0 at once. "123456789" needs 33
// bits and is held at 0xFFFFFFFF instead of wrapping to 0x23456789.
INSTANTIATE_TEST_SUITE_P(Texts, IdEditTest,
                         ::testing::Values(IdRow{"upper_case", "7A3E", 0x7A3E},
                                           IdRow{"lower_case", "7a3e", 0x7A3E},
                                           IdRow{"leading_zeros", "00007A3E", 0x7A3E},
                                           IdRow{"hex_prefix", "0x7A3E", 0}, IdRow{"empty", "", 0},
                                           IdRow{"leading_space", " 7A3E", 0},
                                           IdRow{"trailing_junk", "5C21zz", 0x5C21},
                                           IdRow{"largest", "FFFFFFFF", 0xFFFFFFFF},
                                           IdRow{"overflow", "123456789", 0xFFFFFFFF}),
                         ParamName());

TEST_F(WindowTest, StartsWithTheDefaultIds) {
  Open();
  EXPECT_EQ(Control<QLineEdit>(1041)->text(), "7A3E");
  EXPECT_EQ(Control<QLineEdit>(1042)->text(), "5C21");
  EXPECT_EQ(window_->vendor_id(), 0x7A3Eu);
  EXPECT_EQ(window_->product_id(), 0x5C21u);
}

TEST_F(WindowTest, LowerCaseVendorIdFindsTheDevice) {
  Open();
  Control<QLineEdit>(1041)->setText("7a3e");
  Click(1038);
  EXPECT_TRUE(window_->connected());
  EXPECT_EQ(Pane(), "--- Find device ---\r\n\r\n");
}

TEST_F(WindowTest, HexPrefixedVendorIdFindsNothing) {
  Open();
  Control<QLineEdit>(1041)->setText("0x7A3E");
  Click(1038);
  EXPECT_FALSE(window_->connected());
  EXPECT_EQ(Pane(), "Enum device over\r\n--- Device not found ---\r\n\r\n");
}

TEST_F(WindowTest, DisconnectLogsAndLetsGoOfTheDevice) {
  Open();
  Click(1038);
  Click(1038);
  EXPECT_FALSE(window_->connected());
  // The text from the first click is gone, so disconnecting empties the pane before it writes.
  EXPECT_EQ(Pane(), "--- Disconnect device ---\r\n\r\n");
}

TEST_F(WindowTest, OnlyTheListedControlsTakeTabFocusInOrder) {
  Open();
  std::vector<QString> order;
  QWidget* widget = window_.get();
  // The focus chain is a ring: the walk starts at the window and ends when it comes back to it, so
  // each widget is seen once.
  do {
    widget = widget->nextInFocusChain();
    // The chain also holds widgets that Tab skips, such as labels. The radio buttons are absent
    // from the expected list, so they must not accept Tab focus.
    if (widget->window() == window_.get() && (widget->focusPolicy() & Qt::TabFocus) != 0)
      order.push_back(widget->objectName());
  } while (widget != window_.get());
  EXPECT_EQ(order, (std::vector<QString>{"ctl1015", "ctl1002", "ctl1001", "ctl1008", "ctl1038",
                                         "ctl1041", "ctl1042"}));
}

TEST_F(WindowTest, NoButtonIsTheDefault) {
  Open();
  Show();       // showing is when a dialog picks a default button
  Click(1038);  // Download enabled too
  // A push button with autoDefault set becomes the default as soon as it gets the focus, so every
  // stop in the Tab order is tried and all buttons are looked at after each.
  for (int id : {1015, 1002, 1001, 1008, 1038, 1041, 1042}) {
    Control(id)->setFocus(Qt::TabFocusReason);
    for (auto* button : window_->findChildren<QPushButton*>())
      EXPECT_FALSE(button->isDefault()) << button->objectName().toStdString() << " after " << id;
  }
}

TEST_F(WindowTest, StatusTextLandsAtTheCursorReplacingTheSelection) {
  Open();
  window_->AppendStatus("first line\r\nsecond\r\n");
  auto* pane = Control<QPlainTextEdit>(1008);
  QTextCursor cursor = pane->textCursor();
  // "line" takes up positions 6 to 9 of "first line"; the anchor stays at 6 and the cursor goes to
  // 10, just past the word.
  cursor.setPosition(6);
  cursor.setPosition(10, QTextCursor::KeepAnchor);  // "line", as a click and drag would select
  pane->setTextCursor(cursor);
  window_->AppendStatus("row");
  // Lands after "row", which shows that the first insertion left the cursor behind its text with
  // nothing selected.
  window_->AppendStatus("!");
  EXPECT_EQ(Pane(), "first row!\r\nsecond\r\n");
}

TEST_F(WindowTest, PaneIsEmptiedByConnectAndByDownload) {
  Open();
  window_->AppendStatus("old text\r\n");
  Click(1038);
  EXPECT_EQ(Pane(), "--- Find device ---\r\n\r\n");
  Click(1001);
  ASSERT_TRUE(AwaitDownloadEnd());
  // rfind() with position 0 can match only at the very start, so this fails if anything from
  // Connect is still in front.
  EXPECT_EQ(Pane().rfind("\r\n--- Start to transmit", 0), 0u) << Pane();
}

TEST_F(WindowTest, ResultShowsPendingAtSetup) {
  Open();
  EXPECT_TRUE(ResultShows(1012));
  EXPECT_FALSE(ResultShows(1010));
  // isHidden() is asked because the window itself has not been shown; isVisible() would be false
  // for every control.
  for (int id : {1010, 1011, 1012}) EXPECT_TRUE(Control(id)->isHidden()) << id;
}

}  // namespace
}  // namespace brindle::testing
