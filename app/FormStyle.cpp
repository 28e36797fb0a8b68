#include "app/FormStyle.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QPainter>
#include <QStringList>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>

namespace FormStyle {

namespace {

// The classic light window face and its shades.
const QColor Face{0xF0, 0xF0, 0xF0};
const QColor Light{0xFF, 0xFF, 0xFF};
const QColor Midlight{0xE3, 0xE3, 0xE3};
const QColor Mid{0xA0, 0xA0, 0xA0};
const QColor Dark{0x69, 0x69, 0x69};
const QColor Shadow{0x40, 0x40, 0x40};
const QColor Ink{0x00, 0x00, 0x00};
const QColor Paper{0xFF, 0xFF, 0xFF};
const QColor Selection{0x00, 0x78, 0xD7};
// Greyed, yet well above 4.5:1 against the face (5.6:1).
const QColor DisabledInk{0x5F, 0x5F, 0x5F};
const QColor Link{0x00, 0x00, 0xEE};
const QColor LinkVisited{0x55, 0x1A, 0x8B};
const QColor TipPaper{0xFF, 0xFF, 0xE1};

// The ring's width in device-independent pixels.
constexpr int RingWidth = 2;

// A frame of `width` drawn inside `rect`, as four filled bands: each side covers whole device
// pixels at every scale, where a line can fall between two at a fractional one.
void DrawBands(QPainter* painter, const QRect& rect, int width, const QColor& colour) {
  const int w = std::min({width, rect.width() / 2, rect.height() / 2});
  painter->fillRect(QRect(rect.left(), rect.top(), rect.width(), w), colour);
  painter->fillRect(QRect(rect.left(), rect.bottom() + 1 - w, rect.width(), w), colour);
  painter->fillRect(QRect(rect.left(), rect.top(), w, rect.height()), colour);
  painter->fillRect(QRect(rect.right() + 1 - w, rect.top(), w, rect.height()), colour);
}

void DrawRing(QPainter* painter, const QRect& rect) {
  DrawBands(painter, rect, RingWidth, FocusRing);
}

bool Focused(const QStyleOption* option) {
  return (option->state & QStyle::State_HasFocus) != 0;
}

QStyle* DesktopStyle() {
  QStyle* style = QStyleFactory::create(QApplication::style()->name());
  return style != nullptr ? style : QStyleFactory::create(QStringLiteral("Fusion"));
}

}  // namespace

TFocusStyle::TFocusStyle() : QProxyStyle(DesktopStyle()) {}

void TFocusStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                              const QWidget* widget) const {
  switch (element) {
    case CE_PushButton: {
      const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
      if (button == nullptr || !Focused(option)) break;
      // The desktop's own faint cue is left out; the ring stands for it.
      QStyleOptionButton plain = *button;
      plain.state &= ~(State_HasFocus | State_KeyboardFocusChange);
      QProxyStyle::drawControl(element, &plain, painter, widget);
      DrawRing(painter, option->rect);
      return;
    }
    case CE_CheckBox: {
      const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
      if (button == nullptr || !button->text.isEmpty()) break;
      // A tick box without a caption is its box alone, in the middle, with room for the ring
      // all around it.
      QStyleOptionButton box = *button;
      box.state &= ~(State_HasFocus | State_KeyboardFocusChange);
      box.rect = CaptionlessBox(option, widget);
      proxy()->drawPrimitive(PE_IndicatorCheckBox, &box, painter, widget);
      if (Focused(option)) {
        DrawRing(painter, box.rect.adjusted(-RingWidth, -RingWidth, RingWidth, RingWidth));
      }
      return;
    }
    case CE_MenuBarItem:
      if (const auto* menuItem = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
          menuItem != nullptr && (option->state & State_Selected) &&
          (option->state & State_Enabled)) {
        // Shown as the desktop shows an opened item: hovered, or chosen by the keyboard.
        QStyleOptionMenuItem item = *menuItem;
        item.state |= State_Sunken;
        QProxyStyle::drawControl(element, &item, painter, widget);
        return;
      }
      break;
    default:
      break;
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void TFocusStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                                QPainter* painter, const QWidget* widget) const {
  switch (element) {
    case PE_IndicatorCheckBox:
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      // The box's border reads against the face (4.9:1) while the box can be used.
      if (option->state & State_Enabled) DrawBands(painter, option->rect, 1, Dark);
      return;
    case PE_Frame:
    case PE_FrameLineEdit:
      QProxyStyle::drawPrimitive(element, option, painter, widget);
      if (qobject_cast<const QAbstractScrollArea*>(widget) != nullptr && widget->hasFocus()) {
        DrawRing(painter, option->rect);
      }
      return;
    case PE_FrameFocusRect:
      // Every focus cue this style wants is drawn with the control itself.
      return;
    default:
      break;
  }
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

QRect TFocusStyle::CaptionlessBox(const QStyleOption* option, const QWidget* widget) const {
  const int room = std::min(option->rect.width(), option->rect.height()) - 2 * RingWidth;
  const int side = std::max(1, std::min({pixelMetric(PM_IndicatorWidth, option, widget),
                                         pixelMetric(PM_IndicatorHeight, option, widget), room}));
  QRect box(0, 0, side, side);
  box.moveCenter(option->rect.center());
  return box;
}

int TFocusStyle::pixelMetric(PixelMetric metric, const QStyleOption* option,
                             const QWidget* widget) const {
  // The log's frame is as wide as the ring, so that the text never covers it.
  if (metric == PM_DefaultFrameWidth && qobject_cast<const QAbstractScrollArea*>(widget)) {
    return std::max(RingWidth, QProxyStyle::pixelMetric(metric, option, widget));
  }
  return QProxyStyle::pixelMetric(metric, option, widget);
}

int TFocusStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                           QStyleHintReturn* returnData) const {
  // Alt alone takes the menu bar into keyboard mode on every desktop.
  if (hint == SH_MenuBar_AltKeyNavigation) return 1;
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void UseFocusStyle(QWidget* window) {
  auto* style = new TFocusStyle();
  style->setParent(window);
  window->setStyle(style);
  for (QWidget* widget : window->findChildren<QWidget*>()) widget->setStyle(style);
}

QFont DialogFont(int points) {
  QFont font;
  font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                    QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                    QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica"),
                    QStringLiteral("DejaVu Sans")});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(points);
  return font;
}

QPalette FormPalette() {
  QPalette palette;
  for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    const bool disabled = group == QPalette::Disabled;
    const QColor& ink = disabled ? DisabledInk : Ink;
    palette.setColor(group, QPalette::Window, Face);
    palette.setColor(group, QPalette::WindowText, ink);
    palette.setColor(group, QPalette::Base, Paper);
    palette.setColor(group, QPalette::AlternateBase, Face);
    palette.setColor(group, QPalette::ToolTipBase, TipPaper);
    palette.setColor(group, QPalette::ToolTipText, Ink);
    palette.setColor(group, QPalette::PlaceholderText, DisabledInk);
    palette.setColor(group, QPalette::Text, ink);
    palette.setColor(group, QPalette::Button, Face);
    palette.setColor(group, QPalette::ButtonText, ink);
    palette.setColor(group, QPalette::BrightText, Paper);
    palette.setColor(group, QPalette::Light, Light);
    palette.setColor(group, QPalette::Midlight, Midlight);
    palette.setColor(group, QPalette::Mid, Mid);
    palette.setColor(group, QPalette::Dark, Dark);
    palette.setColor(group, QPalette::Shadow, Shadow);
    palette.setColor(group, QPalette::Highlight, disabled ? Mid : Selection);
    palette.setColor(group, QPalette::HighlightedText, Paper);
    palette.setColor(group, QPalette::Link, Link);
    palette.setColor(group, QPalette::LinkVisited, LinkVisited);
  }
  return palette;
}

}  // namespace FormStyle
