/*
 * Runs the modem operations that come before an upload against a simulated modem: the country
 * check, the refusal, entering the boot loader and the check for a needed update. Each test builds
 * its own TRig, sets targets and state, calls one operation with the rig's context, and then
 * compares the return value, the shared state, the recorded window calls and the commands the
 * simulator received. Commands are read through ReceivedSettled, because the simulator may log
 * them after the operation has returned. Several tests also measure time, since the operations
 * keep minimum waits.
 */
#include <QElapsedTimer>
#include <QTest>

#include "RecordingHost.h"
#include "SimCommands.h"
#include "StderrCapture.h"
#include "messages/MessageTable.h"
#include "modem/ModemOps.h"
#include "modem/SerialLink.h"

namespace {

// The port number and a full stop follow this text, so for COM2 the whole line ends in "COM2.".
const QString EnteringFlashMode = QStringLiteral("Entering FLASH mode on COM");
const QString NoFlashCapability = QStringLiteral("Modem does not support FLASH capability.");
const QString CannotOpen = QStringLiteral("Could not open COM port -- aborting.");
// The operation adds a full stop, two spaces and the image number in brackets, as in "#1.  (2)"
// for image 2. The "#1" stays the same for both images.
const QString NoUpdate = QStringLiteral("Modem does not need flash update #1.");
const QString Update = QStringLiteral("Modem needs flash update #1.");

// One operation's world: the simulator as COM2, the link, the window and the shared state.
struct TRig {
  // Declared first and so destroyed last: the simulator outlives the link that talks to it.
  std::unique_ptr<TSimProcess> sim;
  SerialLink link;
  // The host keeps the address of link, so a rig has to stay where it was built.
  TRecordingHost host{&link};
  TModemState state;
  TModemTargets targets = DemoTargets();
  // Built from the members above, so it must stay below them. Tests change targets and state after
  // this point and expect the operations to see it.
  TModemContext c{link, state, targets, host};

  static constexpr int Port = 2;
  TRig() { state.TargetPort = Port; }
  bool Start(const QStringList& options) {
    sim = std::make_unique<TSimProcess>(options);
    if (!sim->Start()) {
      qWarning("%s", qPrintable(sim->ErrorText()));
      return false;
    }
    // Has to happen before the operation under test opens COM2, or the link would not reach this
    // simulator.
    sim->MapToCom(Port);
    return true;
  }
};

}  // namespace

class tst_BootLoader : public QObject {
  Q_OBJECT

 private slots:
  // The expected log lines and box texts are English, and language 1 selects those.
  void initTestCase() { LanguageIndex = 1; }
  void country_check_asks_allowed_countries_data();
  void country_check_asks_allowed_countries();
  void country_check_on_a_port_that_cannot_open_ends_the_flash();
  void refusal_warns_then_closes();
  void entering_the_boot_loader_data();
  void entering_the_boot_loader();
  void update_check_compares_the_model_data();
  void update_check_compares_the_model();
};

void tst_BootLoader::country_check_asks_allowed_countries_data() {
  QTest::addColumn<QList<int>>("allowed");
  QTest::addColumn<QStringList>("options");
  // Counts the ATY14 commands expected, which can be fewer than the allowed countries.
  QTest::addColumn<int>("questions");
  QTest::addColumn<int>("mismatch");
  // What standard error says of a refusal, in pieces; nothing for a modem that is taken.
  QTest::addColumn<QStringList>("explained");

  // With country 0 as the only one allowed, any answer is accepted, even that of a German modem or
  // none at all. The question is still sent once.
  QTest::newRow("only US/Canada, modem of another country")
      << QList<int>{0} << QStringList{"--country", "016"} << 1 << 0 << QStringList{};
  QTest::newRow("only US/Canada, silent modem")
      << QList<int>{0} << QStringList{"--silent", "ATY14"} << 1 << 0 << QStringList{};
  QTest::newRow("US/Canada and Germany, German modem")
      << QList<int>{0, 16} << QStringList{"--country", "016"} << 2 << 0 << QStringList{};
  QTest::newRow("U.K. and Germany, German modem")
      << QList<int>{4, 16} << QStringList{"--country", "016"} << 2 << 0 << QStringList{};
  QTest::newRow("U.K. and Germany, modem of another country")
      << QList<int>{4, 16} << QStringList{"--country", "001"} << 2 << 1
      << QStringList{"COM2: the modem is refused", "(country codes 004, 016)",
                     "Asked for 004 with ATY14, it answered "
                     "\"ATY14\\r\\r\\n001\\r\\n\\r\\nOK\\r\\n\".",
                     "Asked for 016 with ATY14"};
  // Country 30 is allowed but not asked for, so one question goes out for two countries. Once a
  // second country is allowed, country 0 no longer accepts every modem.
  QTest::newRow("US/Canada and one more, modem of a third country")
      << QList<int>{0, 30} << QStringList{"--country", "001"} << 1 << 1
      << QStringList{"(country codes 000, 030)", "Asked for 000"};
  // The modem is set to country 025, which is allowed, yet it is refused: indices from 25 up are
  // never asked.
  QTest::newRow("only indices of 25 and more")
      << QList<int>{25, 49} << QStringList{"--country", "025"} << 0 << 1
      << QStringList{"(country codes 025, 049)", "The modem was not asked"};
  QTest::newRow("no country at all")
      << QList<int>{} << QStringList{} << 0 << 1 << QStringList{"(country codes none at all)"};
  QTest::newRow("modem in its boot loader")
      << QList<int>{16} << QStringList{"--state", "corrupt"} << 1 << 1
      << QStringList{"Asked for 016", "sits in its boot loader",
                     "only a release made for country code 000 (US/Canada) alone can flash it"};
}

void tst_BootLoader::country_check_asks_allowed_countries() {
  QFETCH(QList<int>, allowed);
  QFETCH(QStringList, options);
  QFETCH(int, questions);
  QFETCH(int, mismatch);
  QFETCH(QStringList, explained);

  TRig r;
  QVERIFY(r.Start(options));
  for (int i : allowed) r.targets.AllowedCountries[static_cast<std::size_t>(i)] = true;
  // Neither 0 nor 1, so the comparison below proves that the check itself writes the field in both
  // outcomes.
  r.state.CountryMismatch = 7;
  r.state.PortInBootLoader[TRig::Port] = options.contains("corrupt") ? 1 : 0;

  TStderrCapture err;
  // True even for a refused modem, because the verdict is in CountryMismatch. False is kept for a
  // port that cannot be opened.
  QVERIFY(CheckCountry(r.c));
  const QString said = err.Text();

  QCOMPARE(int{r.state.CountryCheckDone}, 1);
  QCOMPARE(int{r.state.CountryMismatch}, mismatch);
  // The reasons for a refusal go to standard error only; the check leaves the window alone.
  QVERIFY(r.host.Calls.isEmpty());
  QCOMPARE(r.link.ComNumber(), TRig::Port);
  // The first question opens the port and the flash goes on over it.
  QCOMPARE(r.link.Open(), questions > 0);
  // The command is the same whatever country is asked about, so two questions appear as two equal
  // entries.
  const QStringList asked(questions, QStringLiteral("ATY14\r"));
  QCOMPARE(ReceivedSettled(*r.sim, asked), asked);
  if (explained.isEmpty()) QVERIFY2(!said.contains("refused"), qPrintable(said));
  for (const QString& piece : explained) QVERIFY2(said.contains(piece), qPrintable(said));
}

void tst_BootLoader::country_check_on_a_port_that_cannot_open_ends_the_flash() {
  TRig r;
  MapComTo(TRig::Port, NoSuchDevice);
  // Without an allowed country below 25 no question is asked, and the port would not be opened at
  // all.
  r.targets.AllowedCountries[16] = true;

  QVERIFY(!CheckCountry(r.c));

  QCOMPARE(int{r.state.CountryCheckDone}, 1);
  // Logged and reported; the sequencer, not the check, leads on to the closing step.
  QCOMPARE(r.host.Calls, QStringList{"log: " + CannotOpen});
}

void tst_BootLoader::refusal_warns_then_closes() {
  TRig r;
  bool soundPlayingDuringBox = false;
  // Runs inside ShowErrorBox, while RefuseModem is still waiting for the box to return, so it sees
  // only the calls made up to then.
  r.host.OnShowErrorBox = [&] { soundPlayingDuringBox = r.host.Calls.contains("sound: play"); };

  RefuseModem(r.c);

  QCOMPARE(r.host.Calls,
           (QStringList{"sound: play", "box: Error / Incorrect flash utility for modem.",
                        "sound: removed", "window: closed"}));
  QVERIFY(soundPlayingDuringBox);
}

void tst_BootLoader::entering_the_boot_loader_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<bool>("inBootLoader");
  QTest::addColumn<bool>("result");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<QStringList>("commands");
  QTest::addColumn<bool>("openAfter");

  QTest::newRow("boot prompt") << QStringList{} << false << true
                               << QStringList{EnteringFlashMode + "2."} << QStringList{"ATGBOOT5\r"}
                               << true;
  // An ERROR answer and silence end alike: one log line, a false result and a closed port.
  QTest::newRow("ERROR") << QStringList{"--error", "ATGBOOT5"} << false << false
                         << QStringList{NoFlashCapability} << QStringList{"ATGBOOT5\r"} << false;
  QTest::newRow("silence") << QStringList{"--silent", "ATGBOOT5"} << false << false
                           << QStringList{NoFlashCapability} << QStringList{"ATGBOOT5\r"} << false;
  // The state flag alone spares the command; the port is opened and the log line written all the
  // same.
  QTest::newRow("already in the boot loader")
      << QStringList{"--state", "missing"} << true << true << QStringList{EnteringFlashMode + "2."}
      << QStringList{} << true;
}

void tst_BootLoader::entering_the_boot_loader() {
  QFETCH(QStringList, options);
  QFETCH(bool, inBootLoader);
  QFETCH(bool, result);
  QFETCH(QStringList, log);
  QFETCH(QStringList, commands);
  QFETCH(bool, openAfter);

  TRig r;
  QVERIFY(r.Start(options));
  r.state.PortInBootLoader[TRig::Port] = inBootLoader ? 1 : 0;

  QElapsedTimer clock;
  clock.start();
  QCOMPARE(EnterBootLoader(r.c), result);
  // Taken before ReceivedSettled, whose own waiting would otherwise count towards the minimum.
  const qint64 elapsed = clock.elapsed();

  // Compares all calls and not just the log, so any other effect on the window fails the test.
  QCOMPARE(r.host.Calls, [&] {
    QStringList calls;
    for (const QString& line : log) calls << "log: " + line;
    return calls;
  }());
  QCOMPARE(r.link.Open(), openAfter);
  QCOMPARE(ReceivedSettled(*r.sim, commands), commands);
  // Only a lower limit, so a slow machine cannot fail it. The wait is at least 500 ms without the
  // command and 1000 ms with it.
  QVERIFY2(elapsed >= (inBootLoader ? 500 : 1000), qPrintable(QString::number(elapsed)));
}

void tst_BootLoader::update_check_compares_the_model_data() {
  // Image 1 is judged by BootModel and image 2 by MainModel; the other target keeps its demo
  // value.
  QTest::addColumn<int>("image");
  QTest::addColumn<QByteArray>("model");
  QTest::addColumn<bool>("ignoreModel");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<bool>("result");
  QTest::addColumn<QStringList>("log");

  const QStringList boot{"--state", "boot"};
  QTest::newRow("boot model reported")
      << 1 << QByteArray("STB-2.10") << false << boot << true << QStringList{Update + ".  (1)"};
  QTest::newRow("main model reported")
      << 2 << QByteArray("STM-4.07") << false << boot << true << QStringList{Update + ".  (2)"};
  // Upper and lower case count as equal in the comparison.
  QTest::newRow("model in other letter case")
      << 2 << QByteArray("stm-4.07") << false << boot << true << QStringList{Update + ".  (2)"};
  QTest::newRow("another model") << 2 << QByteArray("STM-5.00") << false << boot << false
                                 << QStringList{NoUpdate + ".  (2)"};
  QTest::newRow("ERROR") << 1 << QByteArray("STB-2.10") << false
                         << (boot + QStringList{"--error", "ATI0"}) << false
                         << QStringList{NoUpdate + ".  (1)"};
  QTest::newRow("silence") << 1 << QByteArray("STB-2.10") << false
                           << (boot + QStringList{"--silent", "ATI0"}) << false
                           << QStringList{NoUpdate + ".  (1)"};
  // An empty model matches nothing, although an empty string could be found in any answer.
  QTest::newRow("empty model") << 1 << QByteArray() << false << boot << false
                               << QStringList{NoUpdate + ".  (1)"};
  QTest::newRow("model ignored, boot image")
      << 1 << QByteArray("XXX") << true << boot << true << QStringList{};
  QTest::newRow("model ignored, main image")
      << 2 << QByteArray() << true << boot << true << QStringList{};
}

void tst_BootLoader::update_check_compares_the_model() {
  QFETCH(int, image);
  QFETCH(QByteArray, model);
  QFETCH(bool, ignoreModel);
  QFETCH(QStringList, options);
  QFETCH(bool, result);
  QFETCH(QStringList, log);

  TRig r;
  QVERIFY(r.Start(options));
  (image == 1 ? r.targets.BootModel : r.targets.MainModel) = model;
  r.targets.IgnoreModel = ignoreModel;
  // This operation works on a port that is already open, so the test does what the earlier steps
  // would have done.
  r.link.SetComNumber(TRig::Port);
  r.link.SetOpen(true);

  QElapsedTimer clock;
  clock.start();
  QCOMPARE(CheckUpdateNeeded(r.c, image), result);
  const qint64 elapsed = clock.elapsed();

  QCOMPARE(r.host.Log, log);
  QCOMPARE(r.host.Effects(), QStringList{});
  const QStringList sent = ignoreModel ? QStringList{} : QStringList{"ATI0\r"};
  QCOMPARE(ReceivedSettled(*r.sim, sent), sent);
  // Ignoring the model skips both the ATI0 query and its wait, hence the upper limit here and the
  // lower one below.
  if (ignoreModel) {
    QVERIFY(elapsed < 100);
  } else {
    QVERIFY2(elapsed >= 700, qPrintable(QString::number(elapsed)));
  }
  // The port stays open whatever the verdict.
  QVERIFY(r.link.Open());
}

// The waits in ReceivedSettled process events, which takes a core application object but no window
// system.
QTEST_GUILESS_MAIN(tst_BootLoader)
#include "tst_bootloader.moc"
