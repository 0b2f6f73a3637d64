// The window's controls: kind, text and place, in dialog units of the window's font.
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include "tests/common/param_name.h"
#include "tests/ui/window_fixture.h"
#include "ui/dialog_units.h"

namespace brindle::testing {
namespace {

// Opens the window and compares it with a table of expected controls, then checks the conversion
// from dialog units to pixels on its own. The table is in units, and the expected pixels are
// worked out at run time from the font the window really has, so the rows hold for differing font
// sizes. Because that comparison uses the same DialogUnits class as its yardstick, the separate
// rows with fixed bases and literal pixels are what would catch an error in the arithmetic.
struct ControlRow {
  std::string name;
  QString object_name;
  const char* class_name;
  QString text;
  // The four numbers in a row are x, y, width and height, not two corners.
  QRect units;
};
void PrintTo(const ControlRow& row, std::ostream* out) {
  *out << row.name;
}

class LayoutTest : public WindowTest, public ::testing::WithParamInterface<ControlRow> {};

// Tries the kinds that have a text or title in turn; QAbstractButton covers push and radio buttons
// alike. Any other widget gives an empty string, which is why the rows of the status pane and the
// progress bar have "" as their text.
QString TextOf(const QWidget* widget) {
  if (auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
  if (auto* box = qobject_cast<const QGroupBox*>(widget)) return box->title();
  if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
  return QString();
}

TEST_P(LayoutTest, ControlSitsWhereTheTemplatePutsIt) {
  Open();
  const ControlRow& row = GetParam();
  const auto* widget = window_->findChild<QWidget*>(row.object_name);
  ASSERT_NE(widget, nullptr);
  // inherits() also accepts a class derived from the named one; on failure the real class name is
  // printed.
  EXPECT_TRUE(widget->inherits(row.class_name)) << widget->metaObject()->className();
  EXPECT_EQ(TextOf(widget), row.text);
  const DialogUnits du = DialogUnits::ForFont(window_->font());
  // geometry() is measured from the parent widget. A control moved into a group box would need
  // other numbers here even if it stayed at the same place on the screen.
  EXPECT_EQ(widget->geometry(),
            du.Rect(row.units.x(), row.units.y(), row.units.width(), row.units.height()));
}

// Rows for labels that carry a picture have an empty text. Icons 1010 to 1012 are hidden after
// setup, yet findChild() still finds them, so their places are checked too.
INSTANTIATE_TEST_SUITE_P(
    Template, LayoutTest,
    ::testing::Values(
        ControlRow{"vendor_label", "ctl1039", "QLabel", "Vendor ID (Hex)", {18, 10, 70, 13}},
        ControlRow{"vendor_edit", "ctl1041", "QLineEdit", "7A3E", {91, 10, 65, 14}},
        ControlRow{"product_label", "ctl1040", "QLabel", "Product ID (Hex)", {18, 28, 66, 8}},
        ControlRow{"product_edit", "ctl1042", "QLineEdit", "5C21", {91, 27, 65, 14}},
        ControlRow{"setting_group",
                   "groupSetting",
                   "QGroupBox",
                   "Brindle Firmware Download Setting",
                   {7, 46, 273, 108}},
        ControlRow{
            "kvm_radio", "ctl1034", "QRadioButton", "Download KVM system Code", {13, 62, 112, 10}},
        ControlRow{
            "boot_radio", "ctl1035", "QRadioButton", "Download Bootloader Code", {13, 75, 112, 10}},
        ControlRow{"config_radio",
                   "ctl1036",
                   "QRadioButton",
                   "Download Software Config",
                   {13, 87, 112, 10}},
        ControlRow{"path_edit", "ctl1015", "QLineEdit", "", {13, 98, 234, 14}},
        ControlRow{"load_button", "ctl1002", "QPushButton", "", {255, 94, 17, 14}},
        ControlRow{"result_label", "labelResult", "QLabel", "Result:", {119, 113, 31, 8}},
        ControlRow{"result_group", "groupResult", "QGroupBox", "", {120, 120, 25, 31}},
        ControlRow{"result_icon", "ctl1025", "QLabel", "", {124, 124, 20, 20}},
        ControlRow{"pass_icon", "ctl1010", "QLabel", "", {47, 127, 20, 20}},
        ControlRow{"fail_icon", "ctl1011", "QLabel", "", {16, 124, 20, 20}},
        ControlRow{"pending_icon", "ctl1012", "QLabel", "", {81, 124, 20, 20}},
        ControlRow{"download_button", "ctl1001", "QPushButton", "Download", {209, 121, 44, 28}},
        ControlRow{"connect_button", "ctl1038", "QPushButton", "Connect", {197, 157, 78, 32}},
        ControlRow{"status_label", "labelStatus", "QLabel", "Status", {288, 4, 36, 8}},
        ControlRow{"status_pane", "ctl1008", "QPlainTextEdit", "", {285, 20, 301, 200}},
        ControlRow{"time_label", "labelTimeCost", "QLabel", "Time Cost:", {23, 226, 40, 8}},
        ControlRow{"time_field", "ctl1017", "QLabel", "00:00:00", {67, 226, 35, 8}},
        ControlRow{"progress", "ctl1000", "QProgressBar", "", {21, 238, 562, 12}}),
    ParamName());

TEST_F(WindowTest, WindowHasItsCaptionSizeAndKinds) {
  Open();
  EXPECT_EQ(window_->windowTitle(), "BrindleIAP Ver.1.0.0");
  const DialogUnits du = DialogUnits::ForFont(window_->font());
  EXPECT_EQ(window_->size(), QSize(du.X(595), du.Y(271)));
  EXPECT_EQ(window_->font().pointSize(), 8);
  EXPECT_TRUE(Control<QLineEdit>(1015)->isReadOnly());
  EXPECT_TRUE(Control<QPlainTextEdit>(1008)->isReadOnly());
  EXPECT_EQ(Control<QPlainTextEdit>(1008)->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  // The load button has no text, so without an icon it would be blank.
  EXPECT_FALSE(Control<QPushButton>(1002)->icon().isNull());
  EXPECT_FALSE(window_->windowIcon().isNull());
  EXPECT_TRUE(Control<QRadioButton>(1034)->isChecked());
}

TEST_F(WindowTest, IconsAreToldApart) {
  Open();
  const QImage pass = Control<QLabel>(1010)->pixmap().toImage();
  const QImage fail = Control<QLabel>(1011)->pixmap().toImage();
  const QImage pending = Control<QLabel>(1012)->pixmap().toImage();
  // A missing picture differs from a present one, so the comparisons below could pass with one
  // icon absent; the null checks rule that out.
  ASSERT_FALSE(pass.isNull());
  ASSERT_FALSE(fail.isNull());
  ASSERT_FALSE(pending.isNull());
  EXPECT_NE(pass, fail);
  EXPECT_NE(pass, pending);
  EXPECT_NE(fail, pending);
}

// A horizontal unit is a quarter of base_x pixels and a vertical one an eighth of base_y pixels.
struct UnitRow {
  std::string name;
  int base_x;
  int base_y;
  QRect units;
  QRect pixels;
};
void PrintTo(const UnitRow& row, std::ostream* out) {
  *out << row.name;
}

class DialogUnitsTest : public ::testing::TestWithParam<UnitRow> {};

TEST_P(DialogUnitsTest, ConvertsWithRounding) {
  const UnitRow& row = GetParam();
  const DialogUnits du(row.base_x, row.base_y);
  EXPECT_EQ(du.Rect(row.units.x(), row.units.y(), row.units.width(), row.units.height()),
            row.pixels);
}

// The second row traced: 285 * 7 / 4 = 498.75 gives 499, 20 * 15 / 8 = 37.5 gives 38, 301 * 7 / 4
// = 526.75 gives 527, and 200 * 15 / 8 is exactly 375. Halves go up, as 13 * 6 / 4 = 19.5 giving
// 20 in the last row shows too.
INSTANTIATE_TEST_SUITE_P(Bases, DialogUnitsTest,
                         ::testing::Values(
                             // 595 * 6 / 4 = 892.5 rounds up, 271 * 13 / 8 = 440.375 rounds down.
                             UnitRow{"window_6x13", 6, 13, {0, 0, 595, 271}, {0, 0, 893, 440}},
                             UnitRow{
                                 "status_7x15", 7, 15, {285, 20, 301, 200}, {499, 38, 527, 375}},
                             UnitRow{"small_6x11", 6, 11, {13, 62, 112, 10}, {20, 85, 168, 14}}),
                         ParamName());

}  // namespace
}  // namespace brindle::testing
