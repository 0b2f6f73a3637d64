// Paints the window's icons into res/icons. Run by hand when a design changes:
//   cmake --build build --target brindleiap_paint_icons && build/ui/brindleiap_paint_icons
//   res/icons
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <functional>

namespace {

using Painter = std::function<void(QPainter&, double)>;  // draws into a square of side s

// The suffix of `name` selects the file format. The directory is not created here, so a missing
// one makes the save fail and returns false.
bool Save(const QString& directory, const QString& name, int side, const Painter& paint) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it is cleared before anything is blended onto it.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  paint(painter, side);
  // Ends painting before the image is read for saving.
  painter.end();
  return image.save(QDir(directory).filePath(name));
}

void Pass(QPainter& p, double s) {
  // The pen straddles the ellipse's outline, so half its width falls outside: 0.14 - 0.08 leaves a
  // margin of 0.06 s, about 2 pixels at side 32.
  p.setPen(QPen(QColor(0x1e, 0x9e, 0x3a), s * 0.16));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72));
}

void Fail(QPainter& p, double s) {
  // Round caps reach half the pen's width past the end points, so the cross starts near 0.095 s,
  // not 0.18 s.
  p.setPen(QPen(QColor(0xd0, 0x1e, 0x1e), s * 0.17, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(s * 0.18, s * 0.18), QPointF(s * 0.82, s * 0.82));
  p.drawLine(QPointF(s * 0.82, s * 0.18), QPointF(s * 0.18, s * 0.82));
}

void Pending(QPainter& p, double s) {
  p.setPen(QPen(QColor(0x9a, 0x7a, 0x00), s * 0.04));
  p.setBrush(QColor(0xff, 0xd4, 0x2a));
  p.drawEllipse(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88));
  // Qt substitutes another font when this family is not installed, so the glyph can differ between
  // machines.
  QFont font("DejaVu Sans");
  font.setBold(true);
  // The cast truncates: side 32 gives 21.76, hence 21 pixels.
  font.setPixelSize(static_cast<int>(s * 0.68));
  p.setFont(font);
  p.setPen(QColor(0x40, 0x30, 0x00));
  // The rectangle is slightly taller than the icon, which moves the centred glyph down by 0.01 s.
  p.drawText(QRectF(0, 0, s, s * 1.02), Qt::AlignCenter, "?");
}

// A stop sign's square: the operator ended the job, the board is neither good nor bad.
void Stopped(QPainter& p, double s) {
  p.setPen(QPen(QColor(0x3c, 0x44, 0x50), s * 0.06));
  p.setBrush(QColor(0x7a, 0x86, 0x96));
  p.drawRoundedRect(QRectF(s * 0.18, s * 0.18, s * 0.64, s * 0.64), s * 0.08, s * 0.08);
}

void Folder(QPainter& p, double s) {
  QPainterPath back;
  back.moveTo(s * 0.06, s * 0.2);
  back.lineTo(s * 0.4, s * 0.2);
  back.lineTo(s * 0.48, s * 0.3);
  back.lineTo(s * 0.94, s * 0.3);
  back.lineTo(s * 0.94, s * 0.86);
  back.lineTo(s * 0.06, s * 0.86);
  back.closeSubpath();
  // One pixel wide at side 16.
  p.setPen(QPen(QColor(0x9a, 0x6a, 0x00), s / 16));
  p.setBrush(QColor(0xe8, 0xb0, 0x20));
  p.drawPath(back);
  p.setBrush(QColor(0xff, 0xd6, 0x50));
  // Drawn after the back so that it covers its lower part; both end at 0.86 s.
  p.drawRect(QRectF(s * 0.06, s * 0.4, s * 0.88, s * 0.46));
}

// The application icon: a chip with an arrow coming down into it.
void Application(QPainter& p, double s) {
  p.setPen(QPen(QColor(0x30, 0x30, 0x30), s * 0.03));
  p.setBrush(QColor(0x3a, 0x5f, 0x9e));
  p.drawRoundedRect(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84), s * 0.12, s * 0.12);
  p.setBrush(QColor(0x22, 0x22, 0x22));
  const QRectF chip(s * 0.26, s * 0.46, s * 0.48, s * 0.32);
  p.drawRect(chip);
  p.setPen(QPen(QColor(0xc8, 0xc8, 0xc8), s * 0.035));
  for (int i = 0; i < 4; ++i) {
    // Centres each pin in its quarter of the chip's width: at side 64 the first is at 20.48 and
    // the last at 43.52.
    const double x = chip.left() + chip.width() * (i + 0.5) / 4;
    p.drawLine(QPointF(x, chip.bottom()), QPointF(x, chip.bottom() + s * 0.06));
  }
  // Otherwise the pins' grey pen would outline the arrow as well.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x4c, 0xd9, 0x64));
  QPainterPath arrow;
  arrow.moveTo(s * 0.44, s * 0.14);
  arrow.lineTo(s * 0.56, s * 0.14);
  arrow.lineTo(s * 0.56, s * 0.28);
  arrow.lineTo(s * 0.66, s * 0.28);
  arrow.lineTo(s * 0.5, s * 0.42);
  arrow.lineTo(s * 0.34, s * 0.28);
  arrow.lineTo(s * 0.44, s * 0.28);
  arrow.closeSubpath();
  p.drawPath(arrow);
}

}  // namespace

int main(int argc, char** argv) {
  // Drawing text needs the application object. It also removes the Qt options it recognises, such
  // as -platform, from argc and argv, so it must come before the argument count is checked.
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fputs("usage: brindleiap_paint_icons OUTPUT_DIR\n", stderr);
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  // The first failure skips the remaining icons, but files already written stay.
  const bool ok = Save(out, "brindleiap.png", 64, Application) && Save(out, "pass.png", 32, Pass) &&
                  Save(out, "fail.png", 32, Fail) && Save(out, "pending.png", 32, Pending) &&
                  Save(out, "stopped.png", 32, Stopped) && Save(out, "folder.png", 16, Folder);
  return ok ? 0 : 1;
}
