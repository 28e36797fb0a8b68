// The whole flash of the demo release on a simulated modem, and a second flash after
// "&Start Over" that follows a failed one.

#include "E2eFixture.h"

using namespace e2e;

namespace {

const QString Complete = QStringLiteral("Complete.");

// The flashing phase's log when both images are needed and everything succeeds.
const QStringList FullRoadLog = {
    "Flash data integrity check passed..  (1)",
    "Entering FLASH mode on COM1.",
    "Modem needs flash update #1..  (1)",
    "Programming FLASHROM on COM1.",
    "Flash file upload sent successfully.",
    "Checking modem integrity...",
    "Modem responded correctly -- starting modem code.",
    "Flash data integrity check passed..  (2)",
    "Entering FLASH mode on COM1.",
    "Modem needs flash update #1..  (2)",
    "Programming FLASHROM on COM1.",
    "Flash file upload sent successfully.",
    "Checking modem integrity...",
    "Modem responded correctly -- starting modem code.",
    "Resetting modem...",
    "Complete.",
};

}  // namespace

class TestFlashFull : public QObject {
  Q_OBJECT

 private slots:
  void demo_release_flashes_both_images_through_to_complete();
  void second_flash_after_start_over_finds_no_leftover_work_files();
  void quit_after_the_boot_upload_ends_the_program_without_another_step();
};

void TestFlashFull::demo_release_flashes_both_images_through_to_complete() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.Button2->isEnabled());
  QVERIFY(!form.Gauge1->isVisibleTo(&form));

  const QStringList log = Flash(run);
  QCOMPARE(run.Boxes.size(), qsizetype(0));
  QCOMPARE(log, FullRoadLog);
  VerifyClosed(run);

  // Both images reached the boot loader byte for byte, boot image first.
  QTemporaryDir scratch;
  const auto [boot, main] = ExpandedImages(DemoProgram(), scratch.path());
  QVERIFY(!boot.isEmpty() && !main.isEmpty());
  const QByteArray uploaded = sim->SavedUpload();
  QCOMPARE(uploaded.size(), boot.size() + main.size());
  QVERIFY(uploaded == boot + main);

  // The whole dialogue, detection included; the settings command comes last.
  QCOMPARE(sim->Transcript(), TSimProcess::ReadGolden(QStringLiteral("e2e/golden/flash_full.txt")));
  QCOMPARE(Commands(*sim).last(), QStringLiteral("AT&F1S0=0&W&F2S0=0&W1YZ"));

  // No work file outlives a successful flash (the trailer's copy and the sound included).
  QCOMPARE(run.FilesLeft(), QStringList());

  // "&Quit" is usable from the end of the boot image's upload until step 55, and again from
  // the end of the main image's; the gauge shows once the loader takes HEX text.
  const QList<TControlEvent>& c = run.Controls;
  QVERIFY2(c.size() == 6, qPrintable(Describe(c)));
  QCOMPARE(c[0].what, QStringLiteral("quit off"));
  QCOMPARE(c[0].step, std::uint16_t(21));
  QCOMPARE(c[1].what, QStringLiteral("gauge shown"));
  QCOMPARE(c[1].lastLine, QStringLiteral("Programming FLASHROM on COM1."));
  QCOMPARE(c[2].what, QStringLiteral("quit on"));
  QCOMPARE(c[2].lastLine, QStringLiteral("Flash file upload sent successfully."));
  QCOMPARE(c[2].step, std::uint16_t(40));
  QCOMPARE(c[3].what, QStringLiteral("quit off"));
  QCOMPARE(c[3].step, std::uint16_t(55));
  QCOMPARE(c[4].what, QStringLiteral("quit on"));
  QCOMPARE(c[4].step, std::uint16_t(70));
  QCOMPARE(c[5].what, QStringLiteral("gauge hidden"));
  QCOMPARE(c[5].step, std::uint16_t(99));
  QCOMPARE(form.Gauge1->Progress(), std::int64_t(0));
}

// The first flash fails where its HEX work file stays on disk; "&Start Over" clears it away and
// a second flash on a willing modem runs to the end.
void TestFlashFull::second_flash_after_start_over_finds_no_leftover_work_files() {
  TE2eRun run;
  TPayloadPlan plan;
  plan.boot = HexImage(40, 1);
  plan.main = HexImage(200, 2);
  const QString program = run.Program(plan, QStringLiteral("htflash-small"));
  QVERIFY(!program.isEmpty());

  auto refusing = std::make_unique<TSimProcess>(QStringList{"--silent", "AT{A}"});
  QVERIFY2(refusing->Start(), qPrintable(refusing->ErrorText()));
  refusing->MapToCom(2);
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QStringList log = Flash(run);
  QCOMPARE(log, (QStringList{"Flash data integrity check passed..  (1)",
                             "Entering FLASH mode on COM2.", "Modem needs flash update #1..  (1)",
                             "Modem not responding -- aborting.", Complete}));
  VerifyClosed(run);
  QCOMPARE(form.Edit2->text(), QStringLiteral("No modem found."));
  QCOMPARE(run.FilesLeft(), QStringList{"~1~Z~6~X.$$$"});
  const QFileInfo leftover(QDir(run.DriveC()).filePath(QStringLiteral("~1~Z~6~X.$$$")));
  // Read-only as a finished work file is (the "user" bits would speak for root, who may write).
  QVERIFY(!(leftover.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther)));

  // The same port now leads to a modem that takes its code.
  refusing.reset();
  TSimProcess* willing = run.AttachSim(2, {});
  QVERIFY(willing);
  form.Button4->click();
  QTRY_COMPARE_WITH_TIMEOUT(run.Log().size(), qsizetype(1), 5000);
  QCOMPARE(run.FilesLeft(), QStringList());
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));

  log = Flash(run);
  QStringList expected = FullRoadLog;
  expected.replaceInStrings(QStringLiteral("COM1."), QStringLiteral("COM2."));
  QCOMPARE(log, expected);
  VerifyClosed(run);
  QVERIFY(willing->SavedUpload() == plan.boot + plan.main);
  QCOMPARE(run.FilesLeft(), QStringList());
}

// "&Quit" pressed while the verdict step waits: that step finishes against the living window,
// and nothing runs after it.
void TestFlashFull::quit_after_the_boot_upload_ends_the_program_without_another_step() {
  TE2eRun run;
  TPayloadPlan plan;
  plan.boot = HexImage(40, 1);
  plan.main = HexImage(200, 2);
  const QString program = run.Program(plan, QStringLiteral("htflash-small"));
  QVERIFY(!program.isEmpty());
  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  const qsizetype before = run.Log().size();

  bool pressed = false;
  run.OnPoll = [&] {
    if (!pressed && form.Station.Sequencer.FlashStep == 40 && !form.Timer1.isActive() &&
        form.Button1->isEnabled()) {
      pressed = true;
      form.Button1->click();
    }
  };
  form.Button2->click();
  QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), FlashTimeoutMs);
  QVERIFY(pressed);
  QTest::qWait(1500);

  QCOMPARE(run.Log().mid(before),
           (QStringList{"Flash data integrity check passed..  (1)", "Entering FLASH mode on COM1.",
                        "Modem needs flash update #1..  (1)", "Programming FLASHROM on COM1.",
                        "Flash file upload sent successfully.", "Checking modem integrity...",
                        "Modem is not responding..."}));
  QVERIFY(!form.Timer1.isActive());
  QCOMPARE(run.Boxes.size(), qsizetype(0));
  QVERIFY(sim->SavedUpload() == plan.boot);
  QCOMPARE(Commands(*sim).count(QStringLiteral("ATGBOOT5")), qsizetype(1));
}

HT_E2E_TEST_MAIN(TestFlashFull)
#include "tst_flash_full.moc"
