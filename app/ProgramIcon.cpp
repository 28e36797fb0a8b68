/*
 * Draws the program's icon from vector shapes: one routine paints it in fixed logical units,
 * another scales that onto a transparent pixmap, and the last gathers several sizes into one icon.
 */
#include "app/ProgramIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

void PaintProgramIcon(QPainter& p) {
  p.save();

  // The modem's case, with its row of status lights.
  QLinearGradient caseShade(0, 12, 0, 28);
  caseShade.setColorAt(0, QColor(0x50, 0x5A, 0x78));
  caseShade.setColorAt(1, QColor(0x1E, 0x24, 0x3C));
  p.setPen(QPen(QColor(0x10, 0x10, 0x20), 1));
  p.setBrush(caseShade);
  p.drawRoundedRect(QRectF(2.5, 13.5, 27, 13), 3, 3);
  p.setPen(Qt::NoPen);
  const QColor lights[] = {QColor(0x30, 0xE0, 0x30), QColor(0x30, 0xE0, 0x30),
                           QColor(0xF0, 0xB0, 0x20), QColor(0xE0, 0x30, 0x30)};
  for (int i = 0; i < 4; ++i) {
    p.setBrush(lights[i]);
    // Centres fall at x = 7, 11.5, 16 and 20.5.
    p.drawEllipse(QPointF(7 + i * 4.5, 22.5), 1.3, 1.3);
  }

  // The flash: a bolt striking the case from above.
  QPainterPath bolt;
  // Painted after the case, so the tip at y = 21 overlaps the case's top edge at 13.5.
  bolt.moveTo(19, 1);
  bolt.lineTo(11, 12);
  bolt.lineTo(16, 12);
  bolt.lineTo(12, 21);
  bolt.lineTo(22, 9);
  bolt.lineTo(17, 9);
  bolt.lineTo(22, 1);
  bolt.closeSubpath();
  p.setPen(QPen(QColor(0x80, 0x50, 0x00), 1));
  p.setBrush(QColor(0xFF, 0xD8, 0x20));
  p.drawPath(bolt);

  p.restore();
}

QPixmap DrawProgramIcon(int size, qreal devicePixelRatio) {
  // Size 16 at ratio 1.5 gives 24 real pixels.
  const int pixels = qRound(size * devicePixelRatio);
  QPixmap pixmap(pixels, pixels);
  // The painter then works in device-independent pixels.
  pixmap.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Scales by size, not pixels: the painter already applies the device ratio.
  p.scale(size / double(ProgramIconUnits), size / double(ProgramIconUnits));
  PaintProgramIcon(p);
  return pixmap;
}

QIcon ProgramIconSet() {
  QIcon icon;
  for (const int size : {16, 32, 48, 64, 128}) icon.addPixmap(DrawProgramIcon(size));
  return icon;
}
