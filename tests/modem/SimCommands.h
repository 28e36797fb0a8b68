#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include "SimProcess.h"

// The commands the simulator received, in order and as sent (carriage returns included),
// taken from its transcript; the upload's summary line is left out.
inline QStringList Received(const TSimProcess& sim) {
  QStringList commands;
  for (const TSimProcess::TLine& line : sim.TimedTranscript()) {
    if (line.direction != QLatin1String(">>") || line.text.startsWith(QLatin1Char('['))) continue;
    QString text = line.text;
    text.replace(QLatin1String("\\r"), QLatin1String("\r"));
    commands << text;
  }
  return commands;
}

// COMn opens a path where there is no device (or a terminal the test holds itself).
inline void MapComTo(int comNumber, const QString& path) {
  qputenv(QByteArray("HTFLASH_COM") + QByteArray::number(comNumber), QFile::encodeName(path));
}

inline const QString NoSuchDevice = QStringLiteral("/dev/htflash-no-such-device");
