#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTest>

#include "SimProcess.h"
#include "modem/ModemState.h"

// What the demo release expects of a modem (the simulator's defaults match it).
inline TModemTargets DemoTargets() {
  TModemTargets t;
  t.Ati3Response = "Strato 56K";
  t.BootModel = "STB-2.10";
  t.MainModel = "STM-4.07";
  return t;
}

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

// The commands received once as many as `expected` holds have arrived (or two seconds have
// passed), and anything that follows close behind: the simulator may read a command after
// the operation that sent it has already returned.
inline QStringList ReceivedSettled(const TSimProcess& sim, const QStringList& expected) {
  // A shortfall shows in the comparison that follows.
  (void)QTest::qWaitFor([&] { return Received(sim).size() >= expected.size(); }, 2000);
  QTest::qWait(50);
  return Received(sim);
}

// COMn opens a path where there is no device (or a terminal the test holds itself).
inline void MapComTo(int comNumber, const QString& path) {
  qputenv(QByteArray("HTFLASH_COM") + QByteArray::number(comNumber), QFile::encodeName(path));
}

inline const QString NoSuchDevice = QStringLiteral("/dev/htflash-no-such-device");
