#pragma once

#include <QIcon>
#include <QPixmap>

// The utility's picture, drawn rather than loaded so the program file carries no image files:
// a modem case with a flash across it.
QPixmap DrawProgramIcon(int size);
QIcon ProgramIconSet();
