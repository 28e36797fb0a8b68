// The roads of the flashing phase that part from the full one at the main image, the refusal of
// a modem from another country, an upload whose end events come apart, and debug mode.

#include "Roads.h"

using namespace e2e;
using namespace e2e::rows;

namespace {

// True when `wanted` appears in `lines` in this order, other lines between allowed.
bool InOrder(const QStringList& lines, const QStringList& wanted) {
  qsizetype at = 0;
  for (const QString& line : lines) {
    if (at < wanted.size() && line == wanted[at]) ++at;
  }
  return at == wanted.size();
}

}  // namespace

class TestRoadsMain : public QObject {
  Q_OBJECT

 private slots:
  void road_data();
  void road() { RunRoad(); }
  void refused_country_shows_the_box_and_ends_the_program();
  void country_check_on_a_vanished_port_ends_without_refusal();
  void end_events_of_one_upload_run_the_verdict_step_once_data();
  void end_events_of_one_upload_run_the_verdict_step_once();
  void debug_mode_adds_its_lines_data();
  void debug_mode_adds_its_lines();
};

void TestRoadsMain::road_data() {
  AddRoadColumns();
  const QStringList none;
  const QStringList bootDialogue{"ATY14", "ATGBOOT5", "ATI0", "AT{A}", "HEX", "ATGM"};

  QTest::newRow("no boot image: straight to the main image")
      << "no boot" << none << QStringList{Passed2,  Entering, Needs2,    Programming, Sent,
                                          Checking, Starting, Resetting, Complete}
      << QStringList{"ATY14", "ATGBOOT5", "ATI0", "AT{A}", "HEX", "ATGM", Rewrite} << "main"
      << none
      // 5000 ms before the start command and its own 1000; the rewrite after two ticks.
      << QStringList{"ATGM#1>=5980", Rewrite + "#1>=1650"};

  QTest::newRow("main code current: ends without a start command")
      << "both" << QStringList{"--ati0", "STB-2.10"}
      << QStringList{Passed1,  Entering, Needs1,   Programming, Sent,    Checking,
                     Starting, Passed2,  Entering, NoNeed2,     Complete}
      << bootDialogue + QStringList{"ATGBOOT5", "ATI0"} << "boot" << none << QStringList{};

  // The main image's HEX work file stays until the next start-up.
  QTest::newRow("loader refuses AT{A} for the main image")
      << "no boot" << QStringList{"--error", "AT{A}"}
      << QStringList{Passed2, Entering, Needs2, NoFlash, Complete}
      << QStringList{"ATY14", "ATGBOOT5", "ATI0", "AT{A}"} << "" << QStringList{"~1~Z~6~2.$$$"}
      << QStringList{};

  // The line drops with most of the text still to go, so the sender meets the dead line
  // however quickly the pseudo-terminal took what came before.
  QTest::newRow("line drops during the main image's upload")
      << "long main" << QStringList{"--drop-after", "5000"}
      << QStringList{Passed1,  Entering,      Needs1,    Programming, Sent,        Checking,
                     Starting, Passed2,       Entering,  Needs2,      Programming, NotSent,
                     Checking, NotResponding, Resetting, Complete}
      << bootDialogue + QStringList{"ATGBOOT5", "ATI0", "AT{A}"} << "boot+main:5000" << none
      << QStringList{};
}

void TestRoadsMain::refused_country_shows_the_box_and_ends_the_program() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(3, {"--country", "001"});
  QVERIFY(sim);
  QStringList filesWhileShown;
  run.OnPoll = [&] {
    if (QApplication::activeModalWidget() != nullptr && filesWhileShown.isEmpty())
      filesWhileShown = run.FilesLeft();
  };
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  const qsizetype detectionLines = run.Log().size();

  form.Button2->click();
  QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), FlashTimeoutMs);
  QCOMPARE(run.Boxes.size(), qsizetype(1));
  QCOMPARE(run.Boxes[0].title, QStringLiteral("Error"));
  QCOMPARE(run.Boxes[0].text, QStringLiteral("Incorrect flash utility for modem."));
  QCOMPARE(run.Boxes[0].step, std::uint16_t(21));
  // The warning sound was cut out while the box showed, and is gone with it.
  QCOMPARE(filesWhileShown, QStringList{"~W~T~F~9.WAV"});

  // Nothing runs after the refusal: no step, no line, no command.
  QTest::qWait(1500);
  QVERIFY(!form.Timer1.isActive());
  QCOMPARE(run.Log().size(), detectionLines);
  QCOMPARE(run.Boxes.size(), qsizetype(1));
  // The release allows "004" and "016"; the modem says "001" and is asked for both.
  QCOMPARE(Commands(*sim), (QStringList{"AT", "ATI3", "ATY14", "ATY14"}));
  QCOMPARE(run.FilesLeft(), QStringList());
}

// The boot image's work file is taken away just before its upload, so the transfer fails at
// once: an error event, then the end event. Whether the end event follows at once or arrives
// while the verdict step already runs, that step runs once and the flash goes on from it.
void TestRoadsMain::country_check_on_a_vanished_port_ends_without_refusal() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(3, {});
  QVERIFY(sim);
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  const qsizetype detectionLines = run.Log().size();

  // The modem's line goes away between detection and "FLASH!": the port cannot be opened.
  sim->Stop();
  form.Button2->click();
  QTRY_VERIFY_WITH_TIMEOUT(run.Closed(), FlashTimeoutMs);
  QCOMPARE(run.Log().mid(detectionLines),
           (QStringList{QStringLiteral("Could not open COM port -- aborting."), Complete}));
  QVERIFY(run.Boxes.isEmpty());
  QVERIFY(form.isVisible());
  VerifyClosed(run);
}

void TestRoadsMain::end_events_of_one_upload_run_the_verdict_step_once_data() {
  QTest::addColumn<bool>("lateEnd");
  QTest::newRow("end event right behind the error event") << false;
  QTest::newRow("end event arriving inside the verdict step") << true;
}

void TestRoadsMain::end_events_of_one_upload_run_the_verdict_step_once() {
  QFETCH(bool, lateEnd);
  TE2eRun run;
  const QString program = run.Program(RoadPayload(QStringLiteral("both")), "htflash-road");
  QVERIFY(!program.isEmpty());
  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  bool removed = false;
  bool injected = false;
  int endEvents = 0;
  QObject::connect(&form.Station.Protocol, &TAsciiProtocol::ProtocolFinish, &form,
                   [&] { ++endEvents; });
  QObject::connect(&form.Station.Protocol, &TAsciiProtocol::ProtocolError, &form, [&] {
    // Holds the transfer's own end event back; it is delivered by hand below.
    if (lateEnd) form.Station.Protocol.blockSignals(true);
  });
  // The gauge shows as step 25 hands over to the upload.
  run.OnControl = [&](const TControlEvent& e) {
    if (removed || e.what != QLatin1String("gauge shown")) return;
    QFile hex(form.Station.Sequencer.Image.HexWorkFile);
    hex.setPermissions(hex.permissions() | QFile::WriteOwner);
    removed = hex.remove();
  };
  run.OnPoll = [&] {
    if (lateEnd && !injected && form.Station.Sequencer.FlashStep == 40 && !form.Timer1.isActive()) {
      injected = true;
      form.Station.Protocol.blockSignals(false);
      ++endEvents;
      form.ApdProtocol1ProtocolFinish(TAsciiProtocol::ecNoMatchingFiles);
    }
  };

  const QStringList log = Flash(run);
  QVERIFY(removed);
  QCOMPARE(injected, lateEnd);
  // The loader got no text and judged it so only after the verdict wait; the start command
  // went into the HEX text it was still waiting for, so it never answered.
  QCOMPARE(log, (QStringList{Passed1, Entering, Needs1, Programming, NotSent, Checking,
                             NotResponding, Complete}));
  QCOMPARE(endEvents, 1);
  VerifyClosed(run);
  VerifyControlRules(run);
  QCOMPARE(Commands(*sim).mid(2), (QStringList{"ATY14", "ATGBOOT5", "ATI0", "AT{A}", "HEX"}));
  QCOMPARE(sim->SavedUpload(), QByteArray("ATGM\r"));
}

void TestRoadsMain::debug_mode_adds_its_lines_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QStringList>("lines");
  QTest::addColumn<QString>("uploaded");

  QTest::newRow("both images flashed") << QStringList{}
                                       << QStringList{"Debug mode is active.",
                                                      Programming,
                                                      "Flashing boot code...",
                                                      Sent,
                                                      Starting,
                                                      Passed2,
                                                      Programming,
                                                      "Flashing main code...",
                                                      Sent,
                                                      Starting,
                                                      "Rewriting NVRAM templates 0 and 1...",
                                                      Resetting,
                                                      Complete}
                                       << "boot+main";
  QTest::newRow("start command unanswered") << QStringList{"--silent", "ATGM"}
                                            << QStringList{"Debug mode is active.",
                                                           Programming,
                                                           "Flashing boot code...",
                                                           Sent,
                                                           NotResponding,
                                                           "Failure...",
                                                           Complete}
                                            << "boot";
}

void TestRoadsMain::debug_mode_adds_its_lines() {
  QFETCH(QStringList, options);
  QFETCH(QStringList, lines);
  QFETCH(QString, uploaded);
  TE2eRun run;
  const TPayloadPlan plan = RoadPayload(QStringLiteral("both"));
  const QString program = run.Program(plan, "htflash-road");
  QVERIFY(!program.isEmpty());
  TSimProcess* sim = run.AttachSim(1, options);
  QVERIFY(sim);
  run.Show({program, "/ud"});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  Flash(run);
  VerifyClosed(run);
  QVERIFY2(InOrder(run.Log(), lines), qPrintable(run.Log().join('\n')));
  QVERIFY(sim->SavedUpload() ==
          (uploaded == QLatin1String("boot") ? plan.boot : plan.boot + plan.main));
}

HT_E2E_TEST_MAIN(TestRoadsMain)
#include "tst_roads_main.moc"
