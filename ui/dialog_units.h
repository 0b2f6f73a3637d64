// Window templates are laid out in dialog units: a quarter of the font's average character
// width across, an eighth of its height down.
#pragma once

#include <QFont>
#include <QRect>

class DialogUnits {
 public:
  DialogUnits(int base_x, int base_y) : base_x_(base_x), base_y_(base_y) {}
  // Base units as the classic dialog manager derives them from the dialog's font.
  static DialogUnits ForFont(const QFont& font);

  int X(int units) const { return MulDiv(units, base_x_, 4); }
  int Y(int units) const { return MulDiv(units, base_y_, 8); }
  QRect Rect(int x, int y, int width, int height) const {
    return {X(x), Y(y), X(width), Y(height)};
  }
  int base_x() const { return base_x_; }
  int base_y() const { return base_y_; }

 private:
  // a * b / c rounded half away from zero.
  static int MulDiv(int a, int b, int c);

  int base_x_;
  int base_y_;
};

// The window font: SimSun 8 pt, or the font that font matching puts in its place.
QFont DialogFont(const char* family);
