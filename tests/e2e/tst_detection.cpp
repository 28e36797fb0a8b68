// Detection from end to end: start-up, the probe of COM1 to COM4 against simulated modems,
// the summary, "&Start Over", debug mode, and a step that fails.

#include "E2eFixture.h"

using namespace e2e;

namespace {

const QString FirstLine = QStringLiteral("Strato 56K flash utility initialized...");
const QString PressFlash =
    QStringLiteral("Press the FLASH! button to begin flashing the currently selected modem.");
const QString ChooseModem =
    QStringLiteral("Ensure that the correct modem is selected, and press the FLASH! button.");
const QString NoModems = QStringLiteral("No modems found to FLASH.");
const QString InstallModem = QStringLiteral(
    "Ensure that you have your modem installed and press the \"Start Over\" button.");
const QString Complete = QStringLiteral("Complete.");
const QString Found = QStringLiteral("Strato 56K modem found.");
const QString NoModemFound = QStringLiteral("No modem found.");

// Ports count from 1, as in COM1, hence the index port - 1. The array access has no bounds check,
// so callers must stay within 1 to 4. Line() below follows the same rule.
QCheckBox* Box(TForm1& form, int port) {
  return std::array{form.CheckBox1, form.CheckBox2, form.CheckBox3, form.CheckBox4}[port - 1];
}
QLineEdit* Line(TForm1& form, int port) {
  return std::array{form.Edit1, form.Edit2, form.Edit3, form.Edit4}[port - 1];
}
// Packs the ticks into one string of port digits in rising order, so a single compare covers all
// four boxes: ticks on COM1 and COM3 give "13", no tick gives the empty string.
QString Ticked(TForm1& form) {
  QString ports;
  for (int port = 1; port <= 4; ++port)
    if (Box(form, port)->isChecked()) ports += QString::number(port);
  return ports;
}
// Same digit string as Ticked(), built from the enabled state instead. The two can differ: with
// two modems found, both boxes are enabled but one is ticked.
QString Enabled(TForm1& form) {
  QString ports;
  for (int port = 1; port <= 4; ++port)
    if (Box(form, port)->isEnabled()) ports += QString::number(port);
  return ports;
}

// The state detection leaves when it found nothing to flash.
void VerifyNothingToFlash(TE2eRun& run) {
  // A failed check in here returns from this helper alone. The calling test is marked as failed
  // but carries on with its next line.
  TForm1& form = run.Form();
  const QStringList log = run.Log();
  // Guards the slice below, whose start index size - 3 would be negative for a shorter log.
  QVERIFY(log.size() >= 3);
  // Compares just the tail, so the helper serves runs with any number of probe lines. Callers
  // check what comes before it.
  QCOMPARE(log.mid(log.size() - 3), (QStringList{NoModems, InstallModem, Complete}));
  // QCOMPARE wants both sides to have the same type, which is why plain numbers are wrapped in the
  // field's integer type here and in the tests below.
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(99));
  // With nothing to flash the user can still quit (Button1) or start over (Button4), but "&FLASH!"
  // (Button2) stays locked.
  QVERIFY(form.Button1->isEnabled());
  QVERIFY(form.Button4->isEnabled());
  QVERIFY(!form.Button2->isEnabled());
  QCOMPARE(Enabled(form), QString());
}

}  // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". Every test builds its own TE2eRun, so no test depends on what another left behind
// or on their order.
class TestDetection : public QObject {
  Q_OBJECT

 private slots:
  void probe_of_one_port_data();
  void probe_of_one_port();
  void no_device_on_any_port_ends_at_complete();
  void targets_on_com1_and_com3_leave_only_com3_ticked();
  void debug_mode_lists_the_trailer_and_announces_itself_data();
  void debug_mode_lists_the_trailer_and_announces_itself();
  void start_over_runs_detection_again_from_step_zero();
  void failing_step_halts_the_sequencer_behind_an_error_box();
  void unreadable_trailer_starts_with_empty_fields_in_english();
};

// One simulated device on COM2, nothing on the other ports: what the probe of COM2 logs, shows,
// sets and sends, and the summary that follows from it.
void TestDetection::probe_of_one_port_data() {
  // The column names must match the QFETCH names in probe_of_one_port(), and each row must stream
  // its values in this column order and with these types.
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QStringList>("probeLines");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<QString>("flags");  // present, flashable, in boot loader
  QTest::addColumn<QString>("golden");

  const QString present = QStringLiteral("Device present on COM2.");
  const QString inFlashMode = QStringLiteral("Modem is in flash mode... resetting COM2.");
  QTest::newRow("target modem") << QStringList{} << QStringList{present} << Found << "110"
                                << "probe_target.txt";
  // The device answers and is logged as present, yet all three flags stay 0, the present flag
  // included: the flags depend on the modem's kind, not on an answer alone.
  QTest::newRow("modem of another kind") << QStringList{"--ati3", "Acme Courier 33.6"}
                                         << QStringList{present} << "Modem is not a Strato 56K."
                                         << "000"
                                         << "probe_other_kind.txt";
  QTest::newRow("silent device") << QStringList{"--silent", "AT"}
                                 << QStringList{"No device present on COM2."} << NoModemFound
                                 << "000"
                                 << "probe_silent.txt";
  // Once the modem code has started, the boot loader flag is back to 0 and the result equals that
  // of a normal target. In the corrupt and missing rows the flag stays 1, and the port still
  // counts as flashable.
  QTest::newRow("boot loader, modem code starts")
      << QStringList{"--state", "boot"} << QStringList{inFlashMode} << Found << "110"
      << "probe_boot_starts.txt";
  QTest::newRow("boot loader, code corrupt")
      << QStringList{"--state", "corrupt"}
      << QStringList{inFlashMode, "Modem code is corrupt on COM"} << Found << "111"
      << "probe_boot_corrupt.txt";
  QTest::newRow("boot loader, code missing")
      << QStringList{"--state", "missing"}
      << QStringList{inFlashMode, "Modem code is missing on COM"} << Found << "111"
      << "probe_boot_missing.txt";
  // The expected caption is empty here, not "No modem found." as for a silent device: the port did
  // answer at first, in flash mode, and then gave no reply to ATGM.
  QTest::newRow("boot loader silent to the start command")
      << QStringList{"--state", "boot", "--silent", "ATGM"} << QStringList{inFlashMode} << QString()
      << "000"
      << "probe_boot_silent.txt";
}

void TestDetection::probe_of_one_port() {
  QFETCH(QStringList, options);
  QFETCH(QStringList, probeLines);
  QFETCH(QString, caption);
  QFETCH(QString, flags);
  QFETCH(QString, golden);

  TE2eRun run;
  // The device is attached before Show(), so that it is already there when detection reaches COM2.
  TSimProcess* sim = run.AttachSim(2, options);
  QVERIFY(sim);
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  const QStringList log = run.Log();
  QVERIFY(!log.isEmpty());
  QCOMPARE(log.first(), FirstLine);
  // The slice is as long as the row's own list: a row with two probe lines checks entries 1 and 2,
  // and the summary must then begin at entry 3.
  QCOMPARE(log.mid(1, probeLines.size()), probeLines);
  QCOMPARE(Line(form, 2)->text(), caption);
  // Ports without a simulator get the caption but no log line. The exact log checks in both
  // branches below would fail on an extra one.
  for (const int other : {1, 3, 4}) QCOMPARE(Line(form, other)->text(), NoModemFound);

  const TModemState& state = form.Station.Sequencer.Modem;
  // The state arrays are indexed by port number, so [2] is COM2. The digits join in the order
  // present, flashable, in boot loader, as in the "flags" column.
  const QString got = QString::number(state.PortPresent[2]) +
                      QString::number(state.PortFlashable[2]) +
                      QString::number(state.PortInBootLoader[2]);
  QCOMPARE(got, flags);

  QCOMPARE(sim->Transcript(), TSimProcess::ReadGolden(QStringLiteral("e2e/golden/") + golden));

  // The second digit is the flashable flag, and it alone decides which summary must follow.
  if (flags[1] == QLatin1Char('1')) {
    QCOMPARE(state.ModemsFound, std::uint8_t(1));
    QCOMPARE(log.mid(1 + probeLines.size()), QStringList{PressFlash});
    QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));
    QCOMPARE(Ticked(form), QStringLiteral("2"));
    QCOMPARE(Enabled(form), QStringLiteral("2"));
    QVERIFY(form.Button2->isEnabled());
    QVERIFY(form.Button4->isEnabled());
    QVERIFY(form.Button1->isEnabled());
  } else {
    QCOMPARE(state.ModemsFound, std::uint8_t(0));
    // VerifyNothingToFlash() sees only the last three lines, so the total is pinned here: the
    // first line, the probe lines and three summary lines, for example 1 + 1 + 3 = 5 for the
    // silent device.
    QCOMPARE(log.size(), 1 + probeLines.size() + 3);
    QCOMPARE(Ticked(form), QString());
    VerifyNothingToFlash(run);
  }

  // The pauses in front of the commands: an order or timing fault shows here.
  constexpr qint64 slack = 20;
  const QStringList commands = Commands(*sim);
  // A pause is measured only for a command that was really sent; a silent device, for one, never
  // gets as far as ATI3.
  if (commands.contains(QStringLiteral("ATGM"))) {
    QVERIFY2(PauseBefore(*sim, QStringLiteral("ATGM")) >= 100 - slack,
             qPrintable(QString::number(PauseBefore(*sim, QStringLiteral("ATGM")))));
  }
  if (commands.contains(QStringLiteral("ATI3"))) {
    // 800 ms more when the modem code was just started.
    const qint64 expected = options.contains(QStringLiteral("boot")) ? 900 : 100;
    QVERIFY2(PauseBefore(*sim, QStringLiteral("ATI3")) >= expected - slack,
             qPrintable(QString::number(PauseBefore(*sim, QStringLiteral("ATI3")))));
  }
}

void TestDetection::no_device_on_any_port_ends_at_complete() {
  TE2eRun run;
  std::vector<TSimProcess*> sims;
  for (int n = 1; n <= 4; ++n) {
    sims.push_back(run.AttachSim(n, {"--silent", "AT"}));
    QVERIFY(sims.back());
  }
  // Started before Show() so that the whole probe falls inside the measurement. The lower bound
  // below is 4 * 2380 = 9520 ms, with 36 ticks counted as 1980 ms (55 ms each); it can only be met
  // if the ports are probed one after another.
  QElapsedTimer clock;
  clock.start();
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  QCOMPARE(run.Log(),
           (QStringList{FirstLine, "No device present on COM1.", "No device present on COM2.",
                        "No device present on COM3.", "No device present on COM4.", NoModems,
                        InstallModem, Complete}));
  for (int n = 1; n <= 4; ++n) QCOMPARE(Line(form, n)->text(), NoModemFound);
  VerifyNothingToFlash(run);
  // Four silent ports cost 300 ms, 36 ticks and 100 ms each.
  QVERIFY2(clock.elapsed() >= 4 * (300 + 1980 + 100), qPrintable(QString::number(clock.elapsed())));
  // Each silent port was asked once, and then left alone.
  for (TSimProcess* sim : sims) QCOMPARE(Commands(*sim), QStringList{"AT"});
}

void TestDetection::targets_on_com1_and_com3_leave_only_com3_ticked() {
  TE2eRun run;
  QVERIFY(run.AttachSim(1, {}));
  QVERIFY(run.AttachSim(3, {}));
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  // COM2 and COM4 have no simulator and leave no line. With two modems found, the closing line
  // asks for a choice instead of naming the button alone.
  QCOMPARE(run.Log(), (QStringList{FirstLine, "Device present on COM1.", "Device present on COM3.",
                                   ChooseModem}));
  QCOMPARE(form.Station.Sequencer.Modem.ModemsFound, std::uint8_t(2));
  QCOMPARE(form.Station.Sequencer.Modem.PortFlashable[1], std::uint8_t(1));
  QCOMPARE(form.Station.Sequencer.Modem.PortFlashable[3], std::uint8_t(1));
  // Both found ports can be chosen, but just one is ticked in advance, here the higher one.
  QCOMPARE(Ticked(form), QStringLiteral("3"));
  QCOMPARE(Enabled(form), QStringLiteral("13"));
  QCOMPARE(Line(form, 1)->text(), Found);
  QCOMPARE(Line(form, 2)->text(), NoModemFound);
  QCOMPARE(Line(form, 3)->text(), Found);
  QVERIFY(form.Button2->isEnabled());
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));

  // The user may choose the other modem; "&FLASH!" follows the ticks.
  form.CheckBox1->click();
  // Ticking COM1 also took the tick from COM3, so the boxes exclude each other. Unlike radio
  // buttons they can all be off, as the second click shows.
  QCOMPARE(Ticked(form), QStringLiteral("1"));
  QVERIFY(form.Button2->isEnabled());
  form.CheckBox1->click();
  QCOMPARE(Ticked(form), QString());
  QVERIFY(!form.Button2->isEnabled());

  // A value without a step: the ticks come and do nothing.
  const QStringList log = run.Log();
  form.Station.Sequencer.FlashStep = 23;
  form.Timer1.start();
  QTest::qWait(700);
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(23));
  // An unknown step leaves the timer running, whereas a failing step stops it.
  QVERIFY(form.Timer1.isActive());
  QCOMPARE(run.Log(), log);
}

void TestDetection::debug_mode_lists_the_trailer_and_announces_itself_data() {
  QTest::addColumn<QString>("switchText");
  QTest::newRow("lower case") << "/ud";
  QTest::newRow("upper case") << "/UD";
}

void TestDetection::debug_mode_lists_the_trailer_and_announces_itself() {
  QFETCH(QString, switchText);
  TE2eRun run;
  QVERIFY(run.AttachSim(1, {}));
  run.Show({DemoProgram(), switchText});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  const QStringList log = run.Log();
  // value(0) yields an empty string for an empty log, so the compare fails in the normal way where
  // first() would assert.
  QCOMPARE(log.value(0), FirstLine);
  // The trailer's fields, one line each, right behind the first line.
  const QStringList dump = log.mid(1, 9);
  // mid() returns fewer entries when the log is short, so the count is checked before first() is
  // used.
  QCOMPARE(dump.size(), 9);
  QVERIFY2(dump.first().startsWith(QLatin1String("Boot Length")), qPrintable(dump.first()));
  QVERIFY(dump.join('\n').contains(QLatin1String("STB-2.10")));
  QVERIFY(dump.join('\n').contains(QLatin1String("Halvern Tarrow demo release")));
  // Entry 10 follows the first line and the nine trailer lines. Debug mode adds its own line
  // between the probe and the summary.
  QCOMPARE(log.mid(10),
           (QStringList{"Device present on COM1.", "Debug mode is active.", PressFlash}));
  QCOMPARE(run.Form().Station.Sequencer.DebugMode, std::uint8_t(1));
}

void TestDetection::start_over_runs_detection_again_from_step_zero() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(4, {});
  QVERIFY(sim);
  TForm1& form = run.Show({DemoProgram(), "/ud"});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  // Kept as the reference that the second detection must reproduce line by line.
  const QStringList firstLog = run.Log();
  QCOMPARE(firstLog.last(), PressFlash);
  QVERIFY(form.Button4->isEnabled());

  form.Button4->click();
  // At once: the log, the port lines and the ticks are cleared and the buttons locked.
  QCOMPARE(run.Log(), QStringList());
  for (int n = 1; n <= 4; ++n) QCOMPARE(Line(form, n)->text(), QString());
  QCOMPARE(Ticked(form), QString());
  QCOMPARE(Enabled(form), QString());
  QVERIFY(!form.Button2->isEnabled());
  QVERIFY(!form.Button4->isEnabled());
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(0));
  QCOMPARE(form.Station.Sequencer.Modem.ModemsFound, std::uint8_t(0));

  // Waits for the new opening line first, so that the Settled() check after it judges the second
  // detection and not the moment after the click.
  QTRY_COMPARE_WITH_TIMEOUT(run.Log().value(0), FirstLine, 5000);
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  // Debug mode stays on; the second detection reads as the first.
  QCOMPARE(run.Log(), firstLog);
  QCOMPARE(Ticked(form), QStringLiteral("4"));
  // One AT and ATI3 pair per detection: the same simulator serves both runs and keeps its
  // transcript across them.
  QCOMPARE(Commands(*sim), (QStringList{"AT", "ATI3", "AT", "ATI3"}));
}

// A trailer whose language lies outside the five columns: the first line of step 0 fails.
void TestDetection::failing_step_halts_the_sequencer_behind_an_error_box() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  TPayloadPlan plan;
  plan.main = HexImage(4, 1);
  // The five columns are 0 to 4, which makes 5 the first value outside.
  plan.language = 5;
  const QString program = run.Program(plan, QStringLiteral("htflash-language5"));
  QVERIFY(!program.isEmpty());

  TForm1& form = run.Show({program});
  // Waits for the box itself, since this run is meant to halt in step 0 and not to finish
  // detection.
  QTRY_COMPARE_WITH_TIMEOUT(run.Boxes.size(), qsizetype(1), 10000);
  QCOMPARE(run.Boxes[0].title, QStringLiteral("Halvern Tarrow Flash Utility"));
  QCOMPARE(run.Boxes[0].step, std::uint16_t(0));

  // Halted: the step is not repeated, nothing is probed, the window stays usable.
  QTest::qWait(2000);
  // Still one box after two seconds: a timer left running would have repeated the step and raised
  // more.
  QCOMPARE(run.Boxes.size(), qsizetype(1));
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(0));
  QVERIFY(!form.Timer1.isActive());
  QVERIFY(form.isVisible());
  // Not even the opening line is logged, because the step fails while producing it.
  QCOMPARE(run.Log(), QStringList());
  QVERIFY(form.Button1->isEnabled());
  QVERIFY(!form.Button4->isEnabled());
  QCOMPARE(sim->Transcript(), QStringList());
}

void TestDetection::unreadable_trailer_starts_with_empty_fields_in_english() {
  TE2eRun run;
  const QString missing = QDir(run.WorkDir()).filePath(QStringLiteral("no-such-program"));
  // The capture has to exist before Show(), since the trailer is read during start-up.
  TStderrCapture capture;
  run.Show({missing});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  const QByteArray errors = capture.Take();

  // The opening line begins with a blank because the product name in front of it comes from the
  // trailer and is empty here. No simulator is attached, so no probe lines appear.
  QCOMPARE(run.Log(),
           (QStringList{" flash utility initialized...", NoModems, InstallModem, Complete}));
  QVERIFY2(errors.contains(missing.toUtf8()), errors.constData());
  // An unreadable trailer is reported on stderr only and detection runs to its end, unlike the
  // language error above, which halts behind a box.
  QCOMPARE(run.Boxes.size(), qsizetype(0));
}

HT_E2E_TEST_MAIN(TestDetection)
#include "tst_detection.moc"
