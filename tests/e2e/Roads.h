#pragma once

// The roads of the flashing phase as a table: a payload, a simulated modem on COM1, and what
// the phase must log, send, upload and leave behind.

#include "E2eFixture.h"

namespace e2e {

// Small images keep the roads short; the demo release's full size runs elsewhere.
inline const QByteArray SmallBoot = HexImage(40, 1);
inline const QByteArray SmallMain = HexImage(200, 2);
// Longer than a pseudo-terminal holds: a line that drops early in it leaves text unsent.
inline const QByteArray LongMain = HexImage(1000, 2);

inline TPayloadPlan RoadPayload(const QString& kind) {
  TPayloadPlan plan;
  plan.boot = kind == QLatin1String("no boot") ? QByteArray() : SmallBoot;
  plan.main = kind == QLatin1String("no main")     ? QByteArray()
              : kind == QLatin1String("long main") ? LongMain
                                                   : SmallMain;
  plan.damageBoot = kind == QLatin1String("damaged boot");
  // Made for US/Canada alone: it takes any modem, also one whose boot loader cannot say its
  // country.
  if (kind == QLatin1String("both, any country")) plan.countries = {0};
  return plan;
}

inline void AddRoadColumns() {
  // both, both, any country, no boot, no main, long main, damaged boot
  QTest::addColumn<QString>("payload");
  QTest::addColumn<QStringList>("options");   // of the simulated modem
  QTest::addColumn<QStringList>("log");       // the flashing phase's lines
  QTest::addColumn<QStringList>("commands");  // received after detection
  QTest::addColumn<QString>("uploaded");      // boot, main, boot+main[:bytes] or nothing
  QTest::addColumn<QStringList>("filesLeft");
  // "COMMAND#n>=ms": the pause before its n-th sending, from the modem's last answer;
  // "COMMAND#n>=ms after OTHER": from the modem's answer to the command OTHER before it.
  QTest::addColumn<QStringList>("pauses");
}

// The log's pieces, English.
namespace rows {
inline const QString Passed1 = QStringLiteral("Flash data integrity check passed..  (1)");
inline const QString Passed2 = QStringLiteral("Flash data integrity check passed..  (2)");
inline const QString Entering = QStringLiteral("Entering FLASH mode on COM1.");
inline const QString Needs1 = QStringLiteral("Modem needs flash update #1..  (1)");
inline const QString Needs2 = QStringLiteral("Modem needs flash update #1..  (2)");
inline const QString NoNeed1 = QStringLiteral("Modem does not need flash update #1..  (1)");
inline const QString NoNeed2 = QStringLiteral("Modem does not need flash update #1..  (2)");
inline const QString Programming = QStringLiteral("Programming FLASHROM on COM1.");
inline const QString Sent = QStringLiteral("Flash file upload sent successfully.");
inline const QString NotSent = QStringLiteral("Flash file upload did not complete successfully.");
inline const QString Checking = QStringLiteral("Checking modem integrity...");
inline const QString NotSuccessful = QStringLiteral("Flash programming was not successful.");
inline const QString Starting = QStringLiteral("Modem responded correctly -- starting modem code.");
inline const QString CodeCorrupt = QStringLiteral("Modem code is corrupt.");
inline const QString NotResponding = QStringLiteral("Modem is not responding...");
inline const QString NoFlash = QStringLiteral("Modem does not support FLASH capability.");
inline const QString NotRespondingAbort = QStringLiteral("Modem not responding -- aborting.");
inline const QString Resetting = QStringLiteral("Resetting modem...");
inline const QString Complete = QStringLiteral("Complete.");
inline const QString Rewrite = QStringLiteral("AT&F1S0=0&W&F2S0=0&W1YZ");
}  // namespace rows

// One road: detection finds the modem on COM1, "&FLASH!" runs the phase to its end.
inline void RunRoad() {
  QFETCH(QString, payload);
  QFETCH(QStringList, options);
  QFETCH(QStringList, log);
  QFETCH(QStringList, commands);
  QFETCH(QString, uploaded);
  QFETCH(QStringList, filesLeft);
  QFETCH(QStringList, pauses);

  TE2eRun run;
  const TPayloadPlan plan = RoadPayload(payload);
  const QString program = run.Program(plan, QStringLiteral("htflash-road"));
  QVERIFY(!program.isEmpty());
  TSimProcess* sim = run.AttachSim(1, options);
  QVERIFY(sim);
  run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(run.Form().Button2->isEnabled());

  QCOMPARE(Flash(run), log);
  QCOMPARE(run.Boxes.size(), qsizetype(0));
  VerifyClosed(run);
  VerifyControlRules(run);
  QCOMPARE(Commands(*sim).mid(2), commands);

  QByteArray expected;
  if (uploaded.contains(QLatin1String("boot"))) expected += plan.boot;
  if (uploaded.contains(QLatin1String("main"))) {
    // "main:N": the line went dead after N bytes of the main image.
    const qsizetype cut = uploaded.section(QLatin1Char(':'), 1).toLongLong();
    expected += cut > 0 ? plan.main.left(cut) : plan.main;
  }
  QVERIFY2(sim->SavedUpload() == expected,
           qPrintable(QStringLiteral("%1 bytes uploaded, %2 expected")
                          .arg(sim->SavedUpload().size())
                          .arg(expected.size())));
  QCOMPARE(run.FilesLeft(), filesLeft);

  for (const QString& pause : pauses) {
    // "COMMAND#n>=ms after OTHER": counted from the modem's answer to OTHER.
    const QString after = pause.section(QStringLiteral(" after "), 1);
    const QStringList parts = pause.section(QStringLiteral(" after "), 0, 0)
                                  .split(QRegularExpression(QStringLiteral("#|>=")));
    QCOMPARE(parts.size(), 3);
    const qint64 got = after.isEmpty() ? PauseBefore(*sim, parts[0], parts[1].toInt())
                                       : PauseSinceAnswer(*sim, parts[0], parts[1].toInt(), after);
    qInfo("pause %s: %lld ms", qPrintable(pause), got);
    QVERIFY2(got >= parts[2].toLongLong(),
             qPrintable(QStringLiteral("%1: %2 ms").arg(pause).arg(got)));
  }
}

}  // namespace e2e
