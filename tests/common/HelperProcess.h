#pragma once

// The desktop's own services a test starts beside the window (a private bus, the accessibility
// bus): each prints one line when it is ready, and is stopped at the test's end.

#include <QProcess>
#include <QString>
#include <QStringList>

// Starts a helper that prints one line when it is ready, and returns that line (empty when it
// did not start or said nothing within ten seconds).
inline QString StartHelper(QProcess& process, const QString& program,
                           const QStringList& arguments) {
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return {};
  while (!process.canReadLine()) {
    if (!process.waitForReadyRead(10000)) return {};
  }
  return QString::fromLocal8Bit(process.readLine()).trimmed();
}

inline void Stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
}
