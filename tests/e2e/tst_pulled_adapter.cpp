// A USB serial adapter pulled at any moment: its line fails and its device node goes away. Every
// road then ends as a silent modem's or a failed transfer's would, with no box, the port closed
// and "Complete." logged; standard error names the device that disappeared. Plugged in again,
// "&Start Over" finds the modem, also under another name, and flashes it.

#include <QPlainTextEdit>

#include "Roads.h"
#include "sequencer/FlashOutcome.h"

using namespace e2e;
using namespace e2e::rows;

namespace {

const QString CannotOpen = QStringLiteral("Could not open COM port -- aborting.");

TPayloadPlan PulledPayload(const QString& kind) {
  TPayloadPlan plan =
      RoadPayload(kind == QLatin1String("long boot") ? QStringLiteral("both") : kind);
  if (kind == QLatin1String("long boot")) plan.boot = HexImage(1000, 1);
  return plan;
}

// The road's end as the window and the machine must show it, and what standard error said.
void VerifyPulled(TE2eRun& run, const QString& device, const QString& errors) {
  QVERIFY2(run.Boxes.isEmpty(), qPrintable(run.Boxes.value(0).text));
  VerifyClosed(run);
  QVERIFY2(errors.contains(
               QStringLiteral("COM1 (%1): the line failed: the device disappeared").arg(device)),
           qPrintable(errors));
}

}  // namespace

class TestPulledAdapter : public QObject {
  Q_OBJECT

 private slots:
  void pulled_during_detection_reads_as_no_modem();
  void pulled_during_the_flash_ends_the_road_data();
  void pulled_during_the_flash_ends_the_road();
  void pulled_during_the_main_image_waits_for_no_answer_from_it();
  void replugged_modem_is_found_by_start_over_and_flashed();
};

void TestPulledAdapter::pulled_during_detection_reads_as_no_modem() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(1, {"--unplug", "--drop-on", "ATI3"});
  QVERIFY(sim);
  TStderrCapture capture;
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Closed(), DetectionTimeoutMs);
  const QString errors = capture.Text();

  QCOMPARE(run.Log().mid(1),
           (QStringList{"Device present on COM1.", "No modems found to FLASH.",
                        "Ensure that you have your modem installed and press the \"Start Over\" "
                        "button.",
                        Complete}));
  QVERIFY2(form.Edit1->text().startsWith(QLatin1String("Modem is not a ")),
           qPrintable(form.Edit1->text()));
  VerifyPulled(run, sim->LinkPath(), errors);
}

void TestPulledAdapter::pulled_during_the_flash_ends_the_road_data() {
  QTest::addColumn<QString>("payload");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QStringList>("log");
  // What the road leaves of its work files until the next start-up.
  QTest::addColumn<QStringList>("filesLeft");
  // What the outcome record gives as the flash's end.
  QTest::addColumn<QString>("end");
  const QStringList none;

  QTest::newRow("in the country check")
      << "both" << QStringList{"--drop-on", "ATY14"} << QStringList{CannotOpen, Complete} << none
      << "port unusable";
  QTest::newRow("entering the boot loader")
      << "both" << QStringList{"--drop-on", "ATGBOOT5"} << QStringList{Passed1, NoFlash, Complete}
      << none << "no boot loader";
  QTest::newRow("asking the boot loader's model")
      << "both" << QStringList{"--drop-on", "ATI0"}
      << QStringList{Passed1, Entering, NoNeed1, Passed2, NoFlash, Complete}
      << QStringList{"~1~Z~6~2.$$$"} << "no boot loader";
  QTest::newRow("during the boot image's upload")
      << "long boot" << QStringList{"--drop-after", "5000"}
      << QStringList{Passed1, Entering, Needs1,        Programming,
                     NotSent, Checking, NotResponding, Complete}
      << none << "code not started";
  QTest::newRow("during the main image's upload")
      << "long main" << QStringList{"--drop-after", "5000"}
      << QStringList{Passed1,  Entering,      Needs1,    Programming, Sent,        Checking,
                     Starting, Passed2,       Entering,  Needs2,      Programming, NotSent,
                     Checking, NotResponding, Resetting, Complete}
      << none << "line failed";
  QTest::newRow("during the settings rewrite")
      << "both" << QStringList{"--drop-on", Rewrite}
      << QStringList{Passed1,  Entering, Needs1,    Programming, Sent,        Checking,
                     Starting, Passed2,  Entering,  Needs2,      Programming, Sent,
                     Checking, Starting, Resetting, Complete}
      << none << "line failed";
}

void TestPulledAdapter::pulled_during_the_flash_ends_the_road() {
  QFETCH(QString, payload);
  QFETCH(QStringList, options);
  QFETCH(QStringList, log);
  QFETCH(QStringList, filesLeft);
  QFETCH(QString, end);

  TE2eRun run;
  const QString program = run.Program(PulledPayload(payload), QStringLiteral("htflash-pulled"));
  QVERIFY(!program.isEmpty());
  TSimProcess* sim = run.AttachSim(1, QStringList{"--unplug"} + options);
  QVERIFY(sim);
  run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  TStderrCapture capture;
  QCOMPARE(Flash(run), log);
  const QString errors = capture.Text();
  VerifyPulled(run, sim->LinkPath(), errors);
  QVERIFY(!QFileInfo::exists(sim->LinkPath()));
  QCOMPARE(run.FilesLeft(), filesLeft);
  QCOMPARE(QString::fromLatin1(EndName(run.Form().Station.Outcome().End)), end);
}

// Once the line is known gone, the steps after the upload keep their texts and their fixed
// pauses, but none waits out the time it gives a silent modem to answer: the verdict (two
// seconds) and the start command (four) end at once.
void TestPulledAdapter::pulled_during_the_main_image_waits_for_no_answer_from_it() {
  TE2eRun run;
  const QString program =
      run.Program(PulledPayload(QStringLiteral("long main")), QStringLiteral("htflash-pulled"));
  QVERIFY(!program.isEmpty());
  QVERIFY(run.AttachSim(1, {"--unplug", "--drop-after", "5000"}));
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QElapsedTimer sinceFailure;
  connect(form.Memo1, &QPlainTextEdit::textChanged, &run, [&] {
    if (!sinceFailure.isValid() && run.LastLine() == NotSent) sinceFailure.start();
  });
  const QStringList log = Flash(run);
  const qint64 ms = sinceFailure.isValid() ? sinceFailure.elapsed() : -1;
  qInfo("from the failed upload to \"Complete.\": %lld ms", static_cast<long long>(ms));
  QVERIFY2(log.contains(NotSent) && log.contains(Resetting), qPrintable(log.join('\n')));
  VerifyClosed(run);
  // The pauses after the main image (5 s before the start command, 1 s within it, 1.2 s in the
  // settings rewrite) and the steps' ticks; the answer waits would add 6 s.
  QVERIFY2(ms >= 7200 && ms < 10000, qPrintable(QString::number(ms)));
}

// Pulled in the middle of the main image, the modem keeps its boot loader with the code cut
// off; it comes back under another name, and "&Start Over" finds it there and flashes it. (A
// boot loader cannot report the modem's country, so the release is one for US/Canada alone,
// the only kind that may flash a modem found in its boot loader.)
void TestPulledAdapter::replugged_modem_is_found_by_start_over_and_flashed() {
  TE2eRun run;
  TPayloadPlan plan = PulledPayload(QStringLiteral("long main"));
  plan.countries = {0};
  // The main image alone: the simulated loader counts a good boot image as intact code.
  plan.boot.clear();
  const QString program = run.Program(plan, QStringLiteral("htflash-pulled"));
  QVERIFY(!program.isEmpty());
  QTemporaryDir elsewhere;
  const QString replugged = elsewhere.filePath(QStringLiteral("replugged"));
  TSimProcess* sim = run.AttachSim(
      1, {"--unplug", "--drop-on", "HEX#1", "--replug-after", "500", "--replug-link", replugged});
  QVERIFY(sim);
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(Flash(run).contains(NotSent));
  QVERIFY(run.Closed());
  QVERIFY(!QFileInfo::exists(sim->LinkPath()));

  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(replugged), 5000);
  qputenv("HTFLASH_COM1", QFile::encodeName(replugged));
  TStderrCapture capture;
  form.Button4->click();
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));
  QVERIFY(run.Log().contains("Modem code is corrupt on COM"));
  QVERIFY(form.CheckBox1->isChecked());
  // The detection says which device COM1 is now.
  const QString errors = capture.Text();
  QVERIFY2(errors.contains(QStringLiteral("htflash: COM1: %1 (HTFLASH_COM1)").arg(replugged)),
           qPrintable(errors));
  QCOMPARE(form.Edit1->toolTip(), QStringLiteral("COM1: %1 (HTFLASH_COM1)").arg(replugged));

  const QStringList second = Flash(run);
  QVERIFY(run.Boxes.isEmpty());
  VerifyClosed(run);
  QCOMPARE(second.count(Sent), qsizetype(1));
  QCOMPARE(run.FilesLeft(), QStringList());
  // The last upload the modem took is the whole main image.
  QByteArray saved = sim->SavedUpload();
  QVERIFY(saved.endsWith(LongMain));
}

QTEST_MAIN(TestPulledAdapter)
#include "tst_pulled_adapter.moc"
