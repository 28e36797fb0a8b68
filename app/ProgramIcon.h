#pragma once

#include <QIcon>
#include <QPixmap>

class QPainter;

// The utility's picture, drawn rather than loaded so the program file carries no image files:
// a modem case with a flash across it. The window, the About box and the icon files that the
// desktop shows (made at build time by tools/hticons) all come from this one drawing.

// Paints the picture into the square from (0, 0) to (ProgramIconUnits, ProgramIconUnits) of
// the painter's current coordinates; scale the painter to draw it at another size.
inline constexpr int ProgramIconUnits = 32;
void PaintProgramIcon(QPainter& painter);

// `size` in device-independent pixels, drawn at `devicePixelRatio` device pixels for each: a
// picture for a screen at scale 2 is drawn at twice the size, not stretched.
QPixmap DrawProgramIcon(int size, qreal devicePixelRatio = 1.0);
QIcon ProgramIconSet();
