#include "app/ErrorReport.h"

#include <QByteArray>
#include <QMessageBox>
#include <cstdio>
#include <exception>

#include "messages/Diagnostics.h"

namespace {

constexpr char UnknownErrorText[] = "An unexpected error occurred.";

}  // namespace

void ShowErrorMessage(const QString& text) {
  // Users run the utility from a terminal and send its output to support.
  Diagnose(QString::fromLatin1(ApplicationTitle) + QStringLiteral(": ") + text);
  ShowErrorBox(text);
}

void ShowErrorBox(const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle), text,
                  QMessageBox::Ok);
  // What an error says may quote a device's path or a modem's answer.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void ShowCurrentException() {
  QString text;
  try {
    throw;
  } catch (const std::exception& error) {
    text = QString::fromUtf8(error.what());
  } catch (...) {
    text = QString::fromLatin1(UnknownErrorText);
  }
  ShowErrorMessage(text);
}
