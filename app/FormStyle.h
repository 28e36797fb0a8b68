#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QProxyStyle>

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

// The focus mark of the window's controls: a 2-pixel ring at more than 3:1 against the face
// and the white of the log.
inline const QColor FocusRing{0x00, 0x5A, 0x9E};

// The desktop's style with the window's keyboard cues made plain: the focused control (also
// the one focused at start, before any key was pressed) carries FocusRing, an enabled tick
// box's border reads against the face, and the menu bar shows its highlighted item, also in
// keyboard mode (Alt).
class TFocusStyle : public QProxyStyle {
 public:
  TFocusStyle();

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
  int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                  const QWidget* widget = nullptr) const override;
  int styleHint(StyleHint hint, const QStyleOption* option = nullptr,
                const QWidget* widget = nullptr,
                QStyleHintReturn* returnData = nullptr) const override;

 private:
  // Where a tick box without a caption draws its box: in the middle of the control, with room
  // for the ring around it.
  QRect CaptionlessBox(const QStyleOption* option, const QWidget* widget) const;
};

// Gives `window` and every widget in it the focus style (owned by the window).
void UseFocusStyle(QWidget* window);

}  // namespace FormStyle
