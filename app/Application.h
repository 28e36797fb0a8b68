#pragma once

#include <QApplication>

// The application object of the utility. Its event delivery is the last line of the error
// report: whatever a handler throws past its own guard is shown in the error box here, and the
// program goes on.
class THtApplication : public QApplication {
  Q_OBJECT

 public:
  THtApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};
