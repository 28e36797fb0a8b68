/*
 * Answers the tooltip events of watched widgets itself, passing their text through PlainTipMarkup
 * before Qt displays it.
 */
#include "app/PlainTips.h"

#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>

#include "messages/OutsideText.h"

void TPlainTips::Watch(QWidget* widget) {
  widget->installEventFilter(this);
}

bool TPlainTips::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  if (event->type() != QEvent::ToolTip || widget == nullptr) return false;
  const QString text = widget->toolTip();
  if (text.isEmpty()) {
    QToolTip::hideText();
    // Left ignored, the event can still go on to the parent widget.
    event->ignore();
    return true;
  }
  QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), PlainTipMarkup(text), widget, {},
                     widget->toolTipDuration());
  // Keeps QWidget from showing the raw text.
  return true;
}
