/*
 * Runs ProbePort against a simulated modem and checks what it tells the user, what it sends, what
 * it leaves in the state and how long it takes. Each row starts a simulator with its own options,
 * maps it to the row's COM and probes that port once; the recording host then holds the log,
 * captions and ticks, and the simulator the commands it received. A further test probes a COM
 * whose device does not exist. The expected texts are those for LanguageIndex 1, set before the
 * tests run. The mapping has to be in place before the probe opens the port.
 */
#include <QElapsedTimer>
#include <QTest>

#include "RecordingHost.h"
#include "SimCommands.h"
#include "messages/MessageTable.h"
#include "modem/ModemOps.h"
#include "modem/SerialLink.h"

namespace {

const QString NoDevice = QStringLiteral("No device present on COM");
const QString DevicePresent = QStringLiteral("Device present on COM");
const QString InFlashMode = QStringLiteral("Modem is in flash mode... resetting COM");
const QString CodeCorrupt = QStringLiteral("Modem code is corrupt on COM");
const QString CodeMissing = QStringLiteral("Modem code is missing on COM");
const QString Found = QStringLiteral("Strato 56K modem found.");
const QString NotOurs = QStringLiteral("Modem is not a Strato 56K.");
const QString NoModem = QStringLiteral("No modem found.");

}  // namespace

class tst_Probe : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { LanguageIndex = 1; }
  void probe_classifies_what_answers_data();
  void probe_classifies_what_answers();
  void probe_of_a_missing_device_only_captions();
};

void tst_Probe::probe_classifies_what_answers_data() {
  QTest::addColumn<int>("port");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<QString>("caption");  // empty: the line keeps its caption
  QTest::addColumn<QStringList>("commands");
  QTest::addColumn<int>("present");
  QTest::addColumn<int>("flashable");
  QTest::addColumn<int>("inBootLoader");
  QTest::addColumn<int>("pausesMs");  // the pauses and the time-outs that run out

  const QStringList identify{"AT\r", "ATI3\r"};
  // With no answer to AT the probe ends there: ATI3 is not sent.
  QTest::newRow("nothing answers")
      << 1 << QStringList{"--silent", "AT"} << QStringList{NoDevice + "1."} << NoModem
      << QStringList{"AT\r"} << 0 << 0 << 0 << 2380;
  QTest::newRow("target modem") << 2 << QStringList{} << QStringList{DevicePresent + "2."} << Found
                                << identify << 1 << 1 << 0 << 400;
  QTest::newRow("target in other letter case")
      << 3 << QStringList{"--ati3", "HALVERN TARROW strato 56k VOICE"}
      << QStringList{DevicePresent + "3."} << Found << identify << 1 << 1 << 0 << 400;
  // The device answers AT and is logged as present, yet PortPresent stays 0: that field is set for
  // a modem recognised as a target.
  QTest::newRow("modem of another kind")
      << 4 << QStringList{"--ati3", "Brand X 33600"} << QStringList{DevicePresent + "4."} << NotOurs
      << identify << 0 << 0 << 0 << 2380;
  // ATGM gets the modem out of its loader, so the identification finds it running and inBootLoader
  // is 0 at the end.
  QTest::newRow("boot loader starts the modem code")
      << 1 << QStringList{"--state", "boot"} << QStringList{InFlashMode + "1."} << Found
      << QStringList{"AT\r", "ATGM\r", "ATI3\r"} << 1 << 1 << 0 << 1300;
  // No code can start, so the modem stays in its loader; it still answers ATI3 and is offered for
  // flashing.
  QTest::newRow("boot loader, code missing")
      << 2 << QStringList{"--state", "missing"} << QStringList{InFlashMode + "2.", CodeMissing}
      << Found << QStringList{"AT\r", "ATGM\r", "ATI3\r"} << 1 << 1 << 1 << 500;
  QTest::newRow("boot loader, code corrupt")
      << 3 << QStringList{"--state", "corrupt"} << QStringList{InFlashMode + "3.", CodeCorrupt}
      << Found << QStringList{"AT\r", "ATGM\r", "ATI3\r"} << 1 << 1 << 1 << 500;
  // The loader sends no prompt behind "Corrupt", so nothing answers the identification: the
  // modem is not offered, though it is known to sit in its loader.
  QTest::newRow("code corrupt, modem silent to the identification")
      << 4 << QStringList{"--state", "corrupt", "--silent", "ATI3"}
      << QStringList{InFlashMode + "4.", CodeCorrupt} << NotOurs
      << QStringList{"AT\r", "ATGM\r", "ATI3\r"} << 0 << 0 << 1 << 2480;
  // The probe gives up before ATI3, so the line keeps its caption and none of the three flags is
  // set, not even the one for the loader.
  QTest::newRow("boot loader, no answer to the start command")
      << 1 << QStringList{"--state", "boot", "--silent", "ATGM"} << QStringList{InFlashMode + "1."}
      << QString() << QStringList{"AT\r", "ATGM\r"} << 0 << 0 << 0 << 4460;
}

void tst_Probe::probe_classifies_what_answers() {
  QFETCH(int, port);
  QFETCH(QStringList, options);
  QFETCH(QStringList, log);
  QFETCH(QString, caption);
  QFETCH(QStringList, commands);
  QFETCH(int, present);
  QFETCH(int, flashable);
  QFETCH(int, inBootLoader);
  QFETCH(int, pausesMs);

  TSimProcess sim(options);
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(port);
  SerialLink link;
  TRecordingHost host(&link);
  TModemState state;
  state.ModemsFound = 2;  // ports probed before this one
  const TModemTargets targets = DemoTargets();
  TModemContext c{link, state, targets, host};

  QElapsedTimer clock;
  clock.start();
  ProbePort(c, port);
  const qint64 elapsed = clock.elapsed();

  QCOMPARE(host.Log, log);
  QStringList effects;
  if (!caption.isEmpty()) effects << QStringLiteral("caption %1: ").arg(port) + caption;
  if (flashable) effects << QStringLiteral("tick: %1").arg(port);
  QCOMPARE(host.Effects(), effects);
  // The port stays open: the sequencer leads on to the next port before it closes it.
  QVERIFY(link.Open());
  link.SetOpen(false);

  QCOMPARE(int{state.ProbedPort}, port);
  QCOMPARE(int{state.PortPresent[port]}, present);
  QCOMPARE(int{state.PortFlashable[port]}, flashable);
  QCOMPARE(int{state.PortInBootLoader[port]}, inBootLoader);
  // Counted on from the 2 set above, so a probe that set the counter instead of raising it would
  // show.
  QCOMPARE(int{state.ModemsFound}, 2 + flashable);
  QCOMPARE(ReceivedSettled(sim, commands), commands);
  // The lower bound shows that the pauses are kept, the upper one that no further long time-out
  // ran: 2380 allows 2380 up to 3279 ms.
  QVERIFY2(elapsed >= pausesMs && elapsed < pausesMs + 900,
           qPrintable(QStringLiteral("took %1 ms").arg(elapsed)));
}

void tst_Probe::probe_of_a_missing_device_only_captions() {
  MapComTo(3, NoSuchDevice);
  SerialLink link;
  TRecordingHost host(&link);
  TModemState state;
  const TModemTargets targets = DemoTargets();
  TModemContext c{link, state, targets, host};

  QElapsedTimer clock;
  clock.start();
  ProbePort(c, 3);

  // Even with no device to open, the probe takes at least 300 ms, logs nothing and leaves the port
  // closed; the caption is the one sign the user gets.
  QVERIFY(clock.elapsed() >= 300);
  QVERIFY(host.Log.isEmpty());
  QCOMPARE(host.Effects(), QStringList{"caption 3: " + NoModem});
  QVERIFY(!link.Open());
  QCOMPARE(int{state.PortPresent[3]}, 0);
  QCOMPARE(int{state.ModemsFound}, 0);
}

QTEST_GUILESS_MAIN(tst_Probe)
#include "tst_probe.moc"
