/*
 * Measures a font to get the base units, then scales dialog units by them to whole pixels.
 */
#include "ui/dialog_units.h"

#include <QFontMetrics>
#include <cstdint>
#include <cstdlib>

DialogUnits DialogUnits::ForFont(const QFont& font) {
  const QFontMetrics metrics(font);
  // The average over both alphabets, rounded, and the full cell height.
  const int width =
      metrics.horizontalAdvance("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  // Dividing by 26 gives twice the average of the 52 letters, so adding 1 and halving rounds it: a
  // width of 338 gives 13, then 7.
  return DialogUnits((width / 26 + 1) / 2, metrics.height());
}

int DialogUnits::MulDiv(int a, int b, int c) {
  // The product is taken in 64 bits so that it cannot overflow an int; 18 / 4 becomes (18 + 2) / 4
  // = 5.
  const std::int64_t product = static_cast<std::int64_t>(a) * b;
  const std::int64_t half = c / 2;
  return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

QFont DialogFont(const char* family) {
  QFont font(family);
  font.setPointSize(8);
  font.setStyleHint(QFont::SansSerif);
  return font;
}
