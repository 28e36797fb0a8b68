// Modems behind a network serial server: the real window and depot mode against htmodemsim
// served by ser2net on loopback, as rfc2217:// ports. The flash must be the local one (same
// dialogue, same pauses, same results), whatever the network does in between.

#include <QJsonDocument>
#include <QJsonObject>

#include "../e2e/E2eFixture.h"
#include "../e2e/Roads.h"
#include "Ser2NetProcess.h"

using namespace e2e;
using namespace e2e::rows;

namespace {

const QStringList FullRoadLog = {Passed1,  Entering, Needs1,    Programming, Sent,        Checking,
                                 Starting, Passed2,  Entering,  Needs2,      Programming, Sent,
                                 Checking, Starting, Resetting, Complete};

// A simulator served by ser2net (behind a relay when `delayMs` or `answerBaud` is given), as
// COMn of this run.
struct TServedModem {
  TSimProcess* sim = nullptr;
  std::unique_ptr<TSer2NetProcess> server;
};

TServedModem Serve(TE2eRun& run, int com, const QStringList& simOptions, int delayMs = 0,
                   quint32 answerBaud = 0) {
  TServedModem served;
  served.sim = run.AttachSim(com, simOptions);
  if (served.sim == nullptr) return served;
  served.server = std::make_unique<TSer2NetProcess>(served.sim->LinkPath(), delayMs, answerBaud);
  if (!served.server->Start()) {
    qWarning("ser2net: %s", qPrintable(served.server->ErrorText()));
    served.server.reset();
    return served;
  }
  qputenv(QByteArray("HTFLASH_COM") + QByteArray::number(com),
          served.server->Address().toLocal8Bit());
  return served;
}

// The whole demo flash against one served modem: the local road's log and dialogue, both
// images byte for byte.
void VerifyWholeFlash(int delayMs) {
  TE2eRun run;
  TServedModem modem = Serve(run, 1, {}, delayMs);
  QVERIFY(modem.sim && modem.server);
  TStderrCapture capture;
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.Button2->isEnabled());
  // The port line names the server and what it said of itself.
  QCOMPARE(form.Edit1->toolTip(),
           QStringLiteral("COM1: %1 (HTFLASH_COM1): network serial server, telnet COM port "
                          "option, the server says it is \"%2\"")
               .arg(modem.server->Address(), QLatin1String(TSer2NetProcess::Signature)));

  QCOMPARE(Flash(run), FullRoadLog);
  QVERIFY(run.Boxes.isEmpty());
  VerifyClosed(run);
  QTemporaryDir scratch;
  const auto [boot, main] = ExpandedImages(DemoProgram(), scratch.path());
  QVERIFY(!boot.isEmpty() && !main.isEmpty());
  QVERIFY(modem.sim->SavedUpload() == boot + main);
  // Nothing above the line learns that a network carries it: the dialogue is the local one.
  QCOMPARE(modem.sim->Transcript(),
           TSimProcess::ReadGolden(QStringLiteral("e2e/golden/flash_full.txt")));

  const QString errors = capture.Text();
  // A server on a pseudo-terminal acknowledges no modem-control request: said, and let go.
  QVERIFY2(errors.contains(QStringLiteral("the server did not acknowledge raising DTR; the flash "
                                          "goes on without it.")),
           qPrintable(errors));
  QVERIFY2(!errors.contains(QLatin1String("dropped")), qPrintable(errors));
}

}  // namespace

class TestRemote : public QObject {
  Q_OBJECT

 private slots:
  void whole_flash_over_the_server_is_the_local_flash();
  void flash_through_a_network_of_50_ms_each_way();
  void server_stopped_during_the_main_upload_ends_the_road_and_start_over_finishes();
  void depot_mode_flashes_four_remote_modems_at_once();
  void server_that_refuses_the_line_speed_is_a_port_that_does_not_open();
  void raw_tcp_port_carries_the_dialogue_and_says_it_sends_no_settings();
};

void TestRemote::whole_flash_over_the_server_is_the_local_flash() {
  VerifyWholeFlash(0);
}

void TestRemote::flash_through_a_network_of_50_ms_each_way() {
  VerifyWholeFlash(50);
}

// The server goes away in the middle of the main image, as a pulled adapter does: the upload
// fails at once, the road ends as a pulled adapter's, and once the server is back "&Start
// Over" finds the modem in its boot loader and the record of the cut-short flash (the server's
// address and signature) lets the same release finish it, once the person says so.
void TestRemote::server_stopped_during_the_main_upload_ends_the_road_and_start_over_finishes() {
  TE2eRun run;
  TPayloadPlan plan = RoadPayload(QStringLiteral("long main"));
  // The main image alone: the simulated loader counts a good boot image as intact code.
  plan.boot.clear();
  const QString program = run.Program(plan, QStringLiteral("htflash-remote"));
  QVERIFY(!program.isEmpty());
  TServedModem modem = Serve(run, 1, {"--rate", "11520"});
  QVERIFY(modem.sim && modem.server);
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  QElapsedTimer sinceStop;
  run.OnPoll = [&] {
    if (!sinceStop.isValid() && form.Station.Sequencer.FlashStep == 60 &&
        form.Gauge1->Progress() > 20000) {
      modem.server->Stop(true);
      sinceStop.start();
    }
  };
  qint64 failedAfterMs = -1;
  TStderrCapture capture;
  const qsizetype before = run.Log().size();
  form.Button2->click();
  QTRY_VERIFY_WITH_TIMEOUT(run.Log().mid(before).contains(NotSent) || run.Closed(), FlashTimeoutMs);
  if (sinceStop.isValid()) failedAfterMs = sinceStop.elapsed();
  QTRY_VERIFY_WITH_TIMEOUT(run.Closed(), FlashTimeoutMs);
  run.OnPoll = nullptr;
  QCOMPARE(run.Log().mid(before), (QStringList{Passed2, Entering, Needs2, Programming, NotSent,
                                               Checking, NotResponding, Resetting, Complete}));
  VerifyClosed(run);
  // The lost connection ends the upload within the bounds of a pulled adapter's failed write.
  QVERIFY2(failedAfterMs >= 0 && failedAfterMs < 1000, qPrintable(QString::number(failedAfterMs)));
  const QString errors = capture.Text();
  QVERIFY2(errors.contains(QStringLiteral("COM1 (%1): the line failed: the connection to the "
                                          "server was lost")
                               .arg(modem.server->Address())),
           qPrintable(errors));

  // The server is back: the modem waits in its boot loader, and the same release finishes it.
  QVERIFY2(modem.server->Restart(), qPrintable(modem.server->ErrorText()));
  form.Button4->click();
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));
  QVERIFY2(run.Log().contains("Modem code is corrupt on COM"), qPrintable(run.Log().join('\n')));
  QVERIFY(form.CheckBox1->isChecked());
  // The person says it is the same modem: the record then vouches for its country.
  run.Answer = [](const TBox&) { return QMessageBox::Yes; };
  const qsizetype from = run.Log().size();
  form.Button2->click();
  QTRY_VERIFY_WITH_TIMEOUT(run.Closed(), FlashTimeoutMs);
  const QStringList second = run.Log().mid(from);
  QCOMPARE(run.Boxes.size(), qsizetype(1));
  QVERIFY2(run.Boxes[0].text.contains(QStringLiteral("Finish the flash of this modem?")),
           qPrintable(run.Boxes[0].text));
  VerifyClosed(run);
  QCOMPARE(second.count(Sent), qsizetype(1));
  QVERIFY(modem.sim->SavedUpload().endsWith(LongMain));
}

void TestRemote::depot_mode_flashes_four_remote_modems_at_once() {
  TE2eRun run;
  TPayloadPlan plan;
  plan.boot = HexImage(40, 1);
  plan.main = HexImage(400, 2);
  const QString program = run.Program(plan, QStringLiteral("htflash-depot"));
  QVERIFY(!program.isEmpty());
  QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  std::vector<TServedModem> modems;
  QStringList arguments{"--batch", "--json", "--report",
                        QDir(run.WorkDir()).filePath(QStringLiteral("report.csv"))};
  for (int n = 1; n <= 4; ++n) {
    modems.push_back(Serve(run, n, {}));
    QVERIFY(modems.back().sim && modems.back().server);
    run.MapMissing(n);
    arguments << "--port" << modems.back().server->Address();
  }
  QProcess process;
  process.start(program, arguments);
  QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
  QVERIFY(process.waitForFinished(180'000));
  const QByteArray err = process.readAllStandardError();
  QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
           err.constData());
  QStringList verified;
  for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
    const QJsonObject event = QJsonDocument::fromJson(line).object();
    if (event.value("event").toString() == QLatin1String("result") &&
        event.value("result").toString() == QLatin1String("verified")) {
      verified << event.value("port").toString();
    }
  }
  verified.sort();
  QStringList addresses;
  for (const TServedModem& modem : modems) addresses << modem.server->Address();
  addresses.sort();
  QCOMPARE(verified, addresses);
  for (const TServedModem& modem : modems)
    QVERIFY(modem.sim->SavedUpload() == plan.boot + plan.main);
}

// A server that answers the line speed with another is no usable port: the window shows what
// it shows for a port that does not open, and standard error says why.
void TestRemote::server_that_refuses_the_line_speed_is_a_port_that_does_not_open() {
  TE2eRun run;
  TServedModem modem = Serve(run, 1, {}, 0, 9600);
  QVERIFY(modem.sim && modem.server);
  TStderrCapture capture;
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Closed(), DetectionTimeoutMs);
  QCOMPARE(form.Edit1->text(), QStringLiteral("No modem found."));
  QVERIFY(run.Boxes.isEmpty());
  const QString errors = capture.Text();
  QVERIFY2(errors.contains(QStringLiteral("COM1 (%1): cannot open: the server refused the line "
                                          "speed (115200): it answered 9600.")
                               .arg(modem.server->Address())),
           qPrintable(errors));
  // Nothing reached the modem.
  QCOMPARE(Commands(*modem.sim), QStringList());
}

// A server's raw mode carries the dialogue as it is; no setting can be sent, and standard error
// says so.
void TestRemote::raw_tcp_port_carries_the_dialogue_and_says_it_sends_no_settings() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  TSer2NetProcess server(sim->LinkPath());
  server.SetRaw(true);
  QVERIFY2(server.Start(), qPrintable(server.ErrorText()));
  qputenv("HTFLASH_COM1", server.Address().toLocal8Bit());
  TStderrCapture capture;
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));
  QVERIFY(form.CheckBox1->isEnabled());
  QCOMPARE(Commands(*sim), (QStringList{"AT", "ATI3"}));
  const QString errors = capture.Text();
  QVERIFY2(
      errors.contains(
          QStringLiteral("COM1 (%1): a raw TCP port takes no line settings").arg(server.Address())),
      qPrintable(errors));
  QCOMPARE(form.Edit1->toolTip(),
           QStringLiteral("COM1: %1 (HTFLASH_COM1): network serial server, raw TCP (no line "
                          "settings)")
               .arg(server.Address()));
}

HT_E2E_TEST_MAIN(TestRemote)
#include "tst_remote.moc"
