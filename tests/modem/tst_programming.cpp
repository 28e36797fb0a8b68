/*
 * Checks three operations on a modem against the simulator as COM3: starting the HEX programming,
 * starting the modem code and rewriting the settings. A TRig holds the simulator, link, recording
 * host and state of one case; Start has to run before an operation that is to find a modem, since
 * it starts the simulator, maps it to the COM and opens the port. The tests then compare the
 * result, the calls the host recorded, the commands the simulator received, the time taken and
 * whether the port is still open.
 */
#include <QElapsedTimer>
#include <QTest>

#include "RecordingHost.h"
#include "SimCommands.h"
#include "messages/MessageTable.h"
#include "modem/ModemOps.h"
#include "modem/SerialLink.h"

namespace {

const QString NoFlashCapability = QStringLiteral("Modem does not support FLASH capability.");
const QString CannotOpen = QStringLiteral("Could not open COM port -- aborting.");
const QString NotResponding = QStringLiteral("Modem not responding -- aborting.");
const QString Programming = QStringLiteral("Programming FLASHROM on COM");
const QString ModemSilent = QStringLiteral("Modem is not responding...");
const QString CommandMode = QStringLiteral("Modem is in command mode...");
const QString CodeStarting = QStringLiteral("Modem responded correctly -- starting modem code.");
const QString CodeCorrupt = QStringLiteral("Modem code is corrupt.");
const QString NoModem = QStringLiteral("No modem found.");
const QByteArray RewriteCommand = "AT&F1S0=0&W&F2S0=0&W1YZ\r";

// One operation's world: the simulator as COM3, its port open as the flash leaves it.
struct TRig {
  // Declared first and so destroyed last: the link is gone before the simulator at its other end.
  std::unique_ptr<TSimProcess> sim;
  SerialLink link;
  TRecordingHost host{&link};
  TModemState state;
  TModemTargets targets;
  // Built from the members above, so it has to stay behind them: members are initialised in the
  // order they are declared.
  TModemContext c{link, state, targets, host};

  static constexpr int Port = 3;
  TRig() { state.TargetPort = Port; }
  bool Start(const QStringList& options, bool open = true) {
    sim = std::make_unique<TSimProcess>(options);
    if (!sim->Start()) {
      qWarning("%s", qPrintable(sim->ErrorText()));
      return false;
    }
    sim->MapToCom(Port);
    link.SetComNumber(Port);
    if (open) link.SetOpen(true);
    return true;
  }
};

// Calls keeps log lines and the host's other effects in one list, with "log: " before the former,
// so a row can check their order too, as "silence" does with its caption.
QStringList Logged(const QStringList& lines) {
  QStringList calls;
  for (const QString& line : lines) calls << "log: " + line;
  return calls;
}

}  // namespace

class tst_Programming : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { LanguageIndex = 1; }
  void programming_command_data();
  void programming_command();
  void start_command_classifies_the_answer_data();
  void start_command_classifies_the_answer();
  void settings_rewrite_sends_one_line();
  void settings_rewrite_on_a_port_that_cannot_open();
};

void tst_Programming::programming_command_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<bool>("result");
  QTest::addColumn<QStringList>("calls");
  QTest::addColumn<bool>("openAfter");

  QTest::newRow("Prog HEX") << QStringList{"--state", "boot"} << true
                            << Logged({Programming + "3."}) << true;
  // Both failures close the port; silence also changes the caption to NoModem, which an ERROR
  // leaves alone.
  QTest::newRow("ERROR") << QStringList{"--state", "boot", "--error", "AT{A}"} << false
                         << Logged({NoFlashCapability}) << false;
  QTest::newRow("silence") << QStringList{"--state", "boot", "--silent", "AT{A}"} << false
                           << (Logged({NotResponding}) << "caption 3: " + NoModem) << false;
}

void tst_Programming::programming_command() {
  QFETCH(QStringList, options);
  QFETCH(bool, result);
  QFETCH(QStringList, calls);
  QFETCH(bool, openAfter);

  TRig r;
  QVERIFY(r.Start(options));
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(StartHexProgramming(r.c), result);
  QVERIFY(clock.elapsed() >= 500);
  QCOMPARE(r.host.Calls, calls);
  QCOMPARE(r.link.Open(), openAfter);
  QCOMPARE(ReceivedSettled(*r.sim, {"AT{A}\r"}), QStringList{"AT{A}\r"});
}

void tst_Programming::start_command_classifies_the_answer_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<bool>("result");
  QTest::addColumn<QString>("log");
  QTest::addColumn<int>("answered");
  QTest::addColumn<int>("minMs");
  QTest::addColumn<int>("maxMs");

  // 1000 ms before the command; 800 ms more while the code starts; 72 ticks of silence.
  QTest::newRow("Starting Modem Code")
      << QStringList{"--state", "boot"} << true << CodeStarting << 1 << 1800 << 2600;
  QTest::newRow("OK from the command interpreter")
      << QStringList{"--state", "running"} << false << CommandMode << 0 << 1000 << 1700;
  // Corrupt comes from the loader, so it counts as answered though the start failed.
  QTest::newRow("Corrupt") << QStringList{"--state", "corrupt"} << false << CodeCorrupt << 1 << 1000
                           << 1700;
  // 1000 ms before the command and 72 ticks of 55 ms, 3960 ms, make 4960.
  QTest::newRow("silence") << QStringList{"--state", "boot", "--silent", "ATGM"} << false
                           << ModemSilent << 0 << 4960 << 5600;
  // ERROR is none of the awaited answers, so the wait runs out as in silence.
  QTest::newRow("ERROR") << QStringList{"--state", "boot", "--error", "ATGM"} << false
                         << ModemSilent << 0 << 4960 << 5600;
}

void tst_Programming::start_command_classifies_the_answer() {
  QFETCH(QStringList, options);
  QFETCH(bool, result);
  QFETCH(QString, log);
  QFETCH(int, answered);
  QFETCH(int, minMs);
  QFETCH(int, maxMs);

  TRig r;
  QVERIFY(r.Start(options));
  // Preset to the opposite of what is expected, so the check below fails if StartModemCode leaves
  // the field alone.
  r.state.BootLoaderAnswered = answered ? 0 : 1;

  QElapsedTimer clock;
  clock.start();
  QCOMPARE(StartModemCode(r.c), result);
  const qint64 elapsed = clock.elapsed();

  QCOMPARE(r.host.Calls, Logged({log}));
  QCOMPARE(int{r.state.BootLoaderAnswered}, answered);
  QCOMPARE(ReceivedSettled(*r.sim, {"ATGM\r"}), QStringList{"ATGM\r"});
  QVERIFY2(elapsed >= minMs && elapsed < maxMs, qPrintable(QString::number(elapsed)));
  QVERIFY(r.link.Open());
}

void tst_Programming::settings_rewrite_sends_one_line() {
  TRig r;
  QVERIFY(r.Start({"--state", "running"}));
  QElapsedTimer clock;
  clock.start();
  // False is the result here although the line is sent, so it tells nothing of success; the
  // command received is the proof.
  QCOMPARE(RewriteNvramTemplates(r.c), false);
  QVERIFY(clock.elapsed() >= 1200);
  QVERIFY(r.host.Calls.isEmpty());
  QVERIFY(r.link.Open());
  const QStringList sent{QString::fromLatin1(RewriteCommand)};
  QCOMPARE(ReceivedSettled(*r.sim, sent), sent);
}

void tst_Programming::settings_rewrite_on_a_port_that_cannot_open() {
  // Start is not called: there is no simulator, and the port is mapped to a device that does not
  // exist before the link is given its number.
  TRig r;
  MapComTo(TRig::Port, NoSuchDevice);
  r.link.SetComNumber(TRig::Port);
  QCOMPARE(RewriteNvramTemplates(r.c), false);
  QCOMPARE(r.host.Calls, Logged({CannotOpen}));
  QVERIFY(!r.link.Open());
}

QTEST_GUILESS_MAIN(tst_Programming)
#include "tst_programming.moc"
