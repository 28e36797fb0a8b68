#include "app/FormStyle.h"

#include <QStringList>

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

}  // namespace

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
