#pragma once

#include <QObject>

class QWidget;

// Shows the tooltip of each widget it watches as plain text. Qt shows a tooltip as markup
// whenever its text looks like markup, and a port line's tooltip carries what a USB device
// says of itself and a server's signature; the text a widget keeps (and that screen readers
// read) stays as it is.
class TPlainTips : public QObject {
 public:
  using QObject::QObject;
  void Watch(QWidget* widget);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
