#pragma once

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <functional>

#include "app/Application.h"

// Closes every modal box that opens while it lives, after letting the test look at it. A
// modal box runs its own loop, so the test cannot answer it from the line that opened it.
class ModalCloser : public QObject {
 public:
  using Inspect = std::function<void(QWidget*)>;

  explicit ModalCloser(Inspect inspect) : m_inspect(std::move(inspect)) {
    m_poll.setInterval(20);
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (modal == nullptr) return;
      ++Closed;
      m_inspect(modal);
      if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->accept();
      } else {
        modal->close();
      }
    });
    m_poll.start();
  }

  int Closed = 0;

 private:
  Inspect m_inspect;
  QTimer m_poll;
};

// The test program runs on the utility's own application object, so errors that handlers
// throw are reported as in the utility.
#define HT_APP_TEST_MAIN(TestClass)                   \
  int main(int argc, char** argv) {                   \
    THtApplication app(argc, argv);                   \
    THtApplication::setQuitOnLastWindowClosed(false); \
    TestClass test;                                   \
    return QTest::qExec(&test, argc, argv);           \
  }
