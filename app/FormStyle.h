#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// The window's look: the classic 16-colour palette names its columns are painted in, and the
// dialog font with the fallbacks a Linux desktop has instead of it.
namespace FormStyle {

inline const QColor Navy{0x00, 0x00, 0x80};
inline const QColor Maroon{0x80, 0x00, 0x00};
inline const QColor Purple{0x80, 0x00, 0x80};
inline const QColor Blue{0x00, 0x00, 0xFF};
inline const QColor Aqua{0x00, 0xFF, 0xFF};

// "MS Sans Serif" at `points`; where it is missing, the closest sans-serif face installed.
QFont DialogFont(int points = 8);

// The form's own light palette, every role of every group set. The column colours above are
// dark and fixed, so they stay readable only on the light face they were chosen for, whatever
// theme the desktop uses. Disabled texts stay dark enough to read (the port lines are always
// disabled).
QPalette FormPalette();

}  // namespace FormStyle
