#include "app/Application.h"

#include <QEvent>
#include <QTimer>

#include "app/ErrorReport.h"
#include "app/ProgramIcon.h"

THtApplication::THtApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The title names the application (and so its taskbar entry). It is deliberately not the
  // display name, which the platform would append to every window caption.
  setApplicationName(QString::fromLatin1(ApplicationTitle));
  // The desktop entry's name without ".desktop": Wayland shells find the entry, and with it the
  // name and icon, through the window's application id.
  setDesktopFileName(QStringLiteral(HT_APP_ID));
  // The window's menu bar holds two plain items; a desktop with a global menu would take the
  // bar out of the window and show neither. No menu bar is ever handed to the desktop.
  setAttribute(Qt::AA_DontUseNativeMenuBar);
  setWindowIcon(ProgramIconSet());
}

bool THtApplication::notify(QObject* receiver, QEvent* event) {
  // Qt's event loop must never be crossed by an exception.
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // A timer whose handler failed stays stopped until something starts it again; left
    // running, it would repeat the failure on every tick and stack error boxes.
    if (event->type() == QEvent::Timer) {
      if (auto* timer = qobject_cast<QTimer*>(receiver)) timer->stop();
    }
    ShowCurrentException();
  }
  return false;
}
