#include "app/ErrorReport.h"

#include <QByteArray>
#include <QMessageBox>
#include <cstdio>
#include <exception>

namespace {

constexpr char UnknownErrorText[] = "An unexpected error occurred.";

}  // namespace

void ShowErrorMessage(const QString& text) {
  // Users run the utility from a terminal and send its output to support.
  const QByteArray line = QByteArray(ApplicationTitle) + ": " + text.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
  std::fflush(stderr);

  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle), text,
                  QMessageBox::Ok);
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
