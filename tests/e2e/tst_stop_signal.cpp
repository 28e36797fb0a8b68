// SIGTERM, SIGINT and SIGHUP end the utility as "E&xit" does: the running wait returns, no
// further step runs, the port is closed and released, the work files are removed, and the
// process ends by the signal.

#include <csignal>

#include "E2eFixture.h"
#include "services/StopSignals.h"

using namespace e2e;

class TestStopSignal : public QObject {
  Q_OBJECT

 private slots:
  void signal_during_an_upload_ends_as_exit_does_data();
  void signal_during_an_upload_ends_as_exit_does();
  void the_program_ends_by_the_signal_and_releases_the_port();
};

void TestStopSignal::signal_during_an_upload_ends_as_exit_does_data() {
  QTest::addColumn<int>("signal");
  QTest::newRow("SIGTERM") << SIGTERM;
  QTest::newRow("SIGHUP") << SIGHUP;
}

void TestStopSignal::signal_during_an_upload_ends_as_exit_does() {
  QFETCH(int, signal);
  TE2eRun run;
  TPayloadPlan plan;
  plan.boot = HexImage(40, 1);
  plan.main = HexImage(3000, 2);
  const QString program = run.Program(plan, QStringLiteral("htflash-stop"));
  QVERIFY(!program.isEmpty());
  // A slow line keeps the main image's upload running long enough to be interrupted.
  TSimProcess* sim = run.AttachSim(1, {"--rate", "2000"});
  QVERIFY(sim);
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);

  TStopSignals stop;
  QObject::connect(&stop, &TStopSignals::Stopping, &form, [&form] { form.StopBySignal(); });
  bool raised = false;
  run.OnPoll = [&] {
    if (!raised && form.Station.Sequencer.FlashStep == 60 && form.Gauge1->Progress() > 0) {
      raised = true;
      std::raise(signal);
    }
  };
  form.Button2->click();
  QTRY_VERIFY_WITH_TIMEOUT(!form.isVisible(), FlashTimeoutMs);
  QVERIFY(raised);
  QCOMPARE(stop.Received(), signal);
  // The HEX work file of the image in hand is still there: the program has not ended yet.
  QVERIFY(!run.FilesLeft().isEmpty());
  const QStringList logAtStop = run.Log();
  QTest::qWait(1500);
  QCOMPARE(run.Log(), logAtStop);
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(60));

  form.CleanUpAfterStop();
  QVERIFY(!form.Station.Link.Open());
  QCOMPARE(run.FilesLeft(), QStringList());
  // Another program may use the port now.
  SerialLink other;
  other.SetComNumber(1);
  other.SetOpen(true);
  QVERIFY(other.Open());
}

void TestStopSignal::the_program_ends_by_the_signal_and_releases_the_port() {
  TE2eRun run;
  // The modem never answers: the probe of COM1 waits for two seconds.
  TSimProcess* sim = run.AttachSim(1, {"--silent", "AT"});
  QVERIFY(sim);
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setReadChannel(QProcess::StandardError);
  process.start(DemoProgram(), {});
  QVERIFY(process.waitForStarted(5000));
  QString said;
  while (!said.contains(QLatin1String("flash utility initialized")) &&
         process.waitForReadyRead(10000))
    said += QString::fromUtf8(process.readAllStandardError());
  QVERIFY2(said.contains(QLatin1String("flash utility initialized")), qPrintable(said));
  QTest::qWait(1200);  // inside the probe's wait for the modem's answer

  QElapsedTimer clock;
  clock.start();
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  QVERIFY(process.waitForFinished(5000));
  QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
  QCOMPARE(process.exitStatus(), QProcess::CrashExit);
  QCOMPARE(process.exitCode(), SIGTERM);

  SerialLink other;
  other.SetComNumber(1);
  other.SetOpen(true);
  QVERIFY(other.Open());
}

HT_E2E_TEST_MAIN(TestStopSignal)
#include "tst_stop_signal.moc"
