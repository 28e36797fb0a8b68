// Depot mode end to end: `htflash --batch` against four simulated modems, each port in a
// process of its own. Every case checks each port's result, the exit status, that standard
// output is JSON Lines only with a result as each port's last object, the report's lines, and
// that a port that failed left the others' flashes whole. The roads of one modem check what
// its result says was done to it: the images, the identification before and after, and the
// release.

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>

#include "E2eFixture.h"

using namespace e2e;

namespace {

constexpr int DepotTimeoutMs = 180'000;

struct TPortSetup {
  bool present = true;  // false: COMn names a device that is not there
  QStringList options;
};

}  // namespace

Q_DECLARE_METATYPE(TPortSetup)

class TestDepot : public QObject {
  Q_OBJECT

 private slots:
  void depot_run_data();
  void depot_run();
  void stop_signal_stops_every_port_and_keeps_the_records();
  void road_result_states_what_was_done_data();
  void road_result_states_what_was_done();
};

void TestDepot::depot_run_data() {
  QTest::addColumn<QList<TPortSetup>>("ports");
  QTest::addColumn<QString>("release");
  // "@N" stands for the path of COMn's simulator.
  QTest::addColumn<QStringList>("arguments");
  // Per COM port: the result, or "" where the run leaves the port out.
  QTest::addColumn<QStringList>("results");
  QTest::addColumn<int>("exitStatus");

  const TPortSetup good;
  const QStringList allPorts{"--port", "COM1", "--port", "COM2",
                             "--port", "COM3", "--port", "COM4"};
  QTest::newRow("all good") << QList<TPortSetup>{good, good, good, good} << "sound"
                            << QStringList{"--jobs", "4"}
                            << QStringList{"verified", "verified", "verified", "verified"} << 0;
  QTest::newRow("one refused") << QList<TPortSetup>{good, {true, {"--country", "001"}}, good, good}
                               << "sound" << allPorts
                               << QStringList{"verified", "refused", "verified", "verified"} << 1;
  // Without --port only the modems found count: a silent port is no failure of the run.
  QTest::newRow("one silent") << QList<TPortSetup>{good, good, {true, {"--silent", "AT"}}, good}
                              << "sound" << QStringList{}
                              << QStringList{"verified", "verified", "no modem", "verified"} << 0;
  QTest::newRow("one line drops mid-upload")
      << QList<TPortSetup>{good, good, good, {true, {"--drop-after", "5000"}}} << "sound"
      << allPorts << QStringList{"verified", "verified", "verified", "failed"} << 1;
  // A port asked for by its device path is flashed under that name.
  QTest::newRow("no modem, and a port by its path")
      << QList<TPortSetup>{{false, {}}, good, {false, {}}, {false, {}}} << "sound"
      << QStringList{"--port", "COM1", "--port", "@2"}
      << QStringList{"no modem", "verified", "", ""} << 1;
  QTest::newRow("damaged release")
      << QList<TPortSetup>{good, good, good, good} << "damaged" << QStringList{}
      << QStringList{"failed", "failed", "failed", "failed"} << 1;
  QTest::newRow("dry run") << QList<TPortSetup>{good, {true, {"--country", "001"}}, good, good}
                           << "sound" << QStringList{"--dry-run"}
                           << QStringList{"ready", "refused", "ready", "ready"} << 1;
}

void TestDepot::depot_run() {
  QFETCH(QList<TPortSetup>, ports);
  QFETCH(QString, release);
  QFETCH(QStringList, arguments);
  QFETCH(QStringList, results);
  QFETCH(int, exitStatus);

  TE2eRun run;
  TPayloadPlan plan;
  plan.boot = HexImage(40, 1);
  // Long enough that a line dropped after 5,000 bytes meets the main image's text unsent.
  plan.main = HexImage(400, 2);
  plan.damageBoot = release == QLatin1String("damaged");
  const QString program = run.Program(plan, QStringLiteral("htflash-depot"));
  QVERIFY(!program.isEmpty());
  QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  QList<TSimProcess*> sims;
  for (int n = 1; n <= 4; ++n) {
    TSimProcess* sim = nullptr;
    if (ports[n - 1].present) {
      sim = run.AttachSim(n, ports[n - 1].options);
      QVERIFY(sim);
    }
    sims << sim;
  }
  // The port's label as the run names it: COMn, or the device path it was asked for by.
  QStringList labels;
  for (int n = 1; n <= 4; ++n) {
    const QString token = QStringLiteral("@%1").arg(n);
    labels << (arguments.contains(token) ? sims[n - 1]->LinkPath()
                                         : QStringLiteral("COM%1").arg(n));
  }
  for (QString& a : arguments) {
    if (a.startsWith('@')) a = sims[a.mid(1).toInt() - 1]->LinkPath();
  }
  const QString report = QDir(run.WorkDir()).filePath(QStringLiteral("report.csv"));

  QProcess process;
  process.start(program, QStringList{"--batch", "--json", "--report", report} + arguments);
  QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
  QVERIFY(process.waitForFinished(DepotTimeoutMs));
  const QByteArray err = process.readAllStandardError();
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  QVERIFY2(process.exitCode() == exitStatus, err.constData());
  // Words for a person at a terminal: no window's button, and with ports given nothing of the
  // ports not asked for.
  QVERIFY2(!err.contains("Start Over"), err.constData());
  if (arguments.contains("--port")) {
    for (int n = 1; n <= 4; ++n) {
      const QString com = QStringLiteral("COM%1").arg(n);
      if (!arguments.contains(com)) QVERIFY2(!err.contains(com.toLatin1()), err.constData());
    }
  }

  // Standard output: JSON objects only, one per line; per port, the last is its result.
  std::map<QString, QList<QJsonObject>> events;
  for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
    if (line.isEmpty()) continue;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    QVERIFY2(document.isObject(), line.constData());
    events[document.object().value("port").toString()] << document.object();
  }
  for (int n = 1; n <= 4; ++n) {
    const QString& expected = results[n - 1];
    const QList<QJsonObject>& port = events[labels[n - 1]];
    if (expected.isEmpty()) {
      QVERIFY2(port.isEmpty(), qPrintable(labels[n - 1]));
      continue;
    }
    QVERIFY2(!port.isEmpty(), qPrintable(labels[n - 1] + '\n' + err));
    const QJsonObject result = port.last();
    QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
    QVERIFY2(result.value("result").toString() == expected,
             qPrintable(labels[n - 1] + ": " + result.value("result").toString() + ": " +
                        result.value("reason").toString()));
    qsizetype resultCount = 0;
    for (const QJsonObject& e : port) resultCount += e.value("event").toString() == "result";
    QCOMPARE(resultCount, qsizetype(1));
    // A port given by its path is that path in every line of its process, and nothing of
    // them claims a variable that the person did not set for it.
    if (labels[n - 1].startsWith('/')) {
      for (const QJsonObject& e : port)
        QVERIFY2(!e.value("text").toString().contains("COM1") &&
                     !e.value("reason").toString().contains("COM1"),
                 qPrintable(e.value("text").toString() + e.value("reason").toString()));
      for (const QByteArray& line : err.split('\n')) {
        if (line.startsWith(labels[n - 1].toUtf8() + ':'))
          QVERIFY2(!line.contains("COM1") && !line.contains("HTFLASH_COM"), line.constData());
      }
    }
    // Progress of one image at most once a second.
    QDateTime last;
    QString lastImage;
    for (const QJsonObject& e : port) {
      if (e.value("event").toString() != "progress") continue;
      const QDateTime at = QDateTime::fromString(e.value("time").toString(), Qt::ISODateWithMs);
      if (e.value("image").toString() == lastImage) QVERIFY(last.msecsTo(at) >= 990);
      last = at;
      lastImage = e.value("image").toString();
    }

    // What the modem received: a verified modem both images whole; a dry run or a damaged
    // release nothing that enters the boot loader.
    if (sims[n - 1] == nullptr) continue;
    const QString transcript = sims[n - 1]->Transcript().join('\n');
    if (expected == QLatin1String("verified")) {
      QCOMPARE(transcript.count(QStringLiteral("[HEX upload:")), 2);
      QVERIFY2(!transcript.contains(QLatin1String("bad")) &&
                   !transcript.contains(QLatin1String("no end record")),
               qPrintable(transcript));
      QVERIFY(!result.value("main_digest").toString().isEmpty());
      QCOMPARE(result.value("country").toString(), QStringLiteral("016"));
    }
    if (expected == QLatin1String("ready") || release == QLatin1String("damaged") ||
        expected == QLatin1String("refused")) {
      QVERIFY2(!transcript.contains(QLatin1String("ATGBOOT5")), qPrintable(transcript));
      QVERIFY(!transcript.contains(QLatin1String("AT{A}")));
    }
  }

  // The report: a header and one line per port of the run.
  QFile csv(report);
  QVERIFY(csv.open(QIODevice::ReadOnly));
  const QList<QByteArray> rows = csv.readAll().trimmed().split('\n');
  QVERIFY(rows.first().startsWith("time,port,device,adapter_serial,"));
  QCOMPARE(rows.size() - 1, results.size() - results.count(QString()));
  // Every work folder of the run is gone.
  QCOMPARE(QDir(run.DriveC()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
           QStringList());
}

void TestDepot::stop_signal_stops_every_port_and_keeps_the_records() {
  TE2eRun run;
  // Slow lines keep both uploads running when the signal comes.
  QList<TSimProcess*> sims{run.AttachSim(1, {"--rate", "2000"}),
                           run.AttachSim(2, {"--rate", "2000"})};
  QVERIFY(sims[0] && sims[1]);
  QTemporaryDir state;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_STATE_HOME", state.path());
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(DemoProgram(), {"--batch", "--json", "--port", "COM1", "--port", "COM2"});
  QVERIFY(process.waitForStarted(5000));
  QByteArray out;
  const auto uploading = [&out](const char* port) {
    return out.contains(QByteArray("\"event\":\"progress\"")) &&
           out.contains(QByteArray("\"port\":\"") + port + "\"");
  };
  while (!(uploading("COM1") && uploading("COM2")) && process.waitForReadyRead(60000))
    out += process.readAllStandardOutput();
  QVERIFY2(uploading("COM1") && uploading("COM2"), out.constData());
  QVERIFY(::kill(static_cast<pid_t>(process.processId()), SIGTERM) == 0);
  QVERIFY(process.waitForFinished(30000));
  out += process.readAllStandardOutput();
  QCOMPARE(process.exitStatus(), QProcess::CrashExit);
  QCOMPARE(process.exitCode(), SIGTERM);

  for (const QByteArray& line : out.split('\n')) {
    if (line.isEmpty()) continue;
    const QJsonObject event = QJsonDocument::fromJson(line).object();
    QVERIFY2(!event.isEmpty(), line.constData());
    if (event.value("event").toString() != "result") continue;
    QCOMPARE(event.value("result").toString(), QStringLiteral("failed"));
    const QString reason = event.value("reason").toString();
    QVERIFY2(reason.startsWith("interrupted by SIGTERM") &&
                 reason.contains("may wait in its boot loader"),
             qPrintable(reason));
  }
  QCOMPARE(out.count("\"event\":\"result\""), 2);
  // The ports are free again, the work files gone, the records of both flashes kept.
  for (int n = 1; n <= 2; ++n) {
    SerialLink other;
    other.SetComNumber(n);
    other.SetOpen(true);
    QVERIFY(other.Open());
  }
  QCOMPARE(QDir(run.DriveC()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
           QStringList());
  QCOMPARE(QDir(state.filePath("htflash")).entryList({"flash-*.json"}, QDir::Files).size(), 2);
}

// One modem on COM1 per road. "images": per image "needed|sent|verdict|start", where needed is
// yes, no or empty (not asked), sent is whole, partly or no.
void TestDepot::road_result_states_what_was_done_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<bool>("anyCountry");  // a release made for US/Canada alone takes any modem
  QTest::addColumn<QString>("result");
  QTest::addColumn<QString>("boot");
  QTest::addColumn<QString>("main");
  QTest::addColumn<QString>("identBefore");
  QTest::addColumn<QString>("identAfter");
  QTest::addColumn<bool>("leftInBootLoader");
  QTest::addColumn<int>("signal");  // sent to the run once the main image is under way

  const QString voice = QStringLiteral("Halvern Tarrow Strato 56K Voice");
  const QString good = QStringLiteral("yes|whole|Program was successful|Starting");
  QTest::newRow("good") << QStringList{} << false << "verified" << good << good << voice << voice
                        << false << 0;
  // Its loader reported the code corrupt, so it counts as sitting in its boot loader; the boot
  // image's start command starts the code, and the main image's step enters the loader again.
  QTest::newRow("boot loader, code intact, both images")
      << QStringList{"--state", "boot", "--corrupt-on", "ATGM#1"} << true << "verified" << good
      << good << "Boot>" << voice << false << 0;
  QTest::newRow("boot image rejected")
      << QStringList{"--verdict", "rx-timeout"} << false << "failed"
      << "yes|whole|No RX data timeout|Corrupt"
      << "yes|whole|No RX data timeout|Corrupt" << voice << "" << true << 0;
  QTest::newRow("main image rejected")
      << QStringList{"--error", "HEX#2"} << false << "failed" << good << "yes|whole|ERROR|Corrupt"
      << voice << "" << true << 0;
  QTest::newRow("code corrupt after")
      << QStringList{"--corrupt-on", "ATGM#2"} << false << "failed" << good
      << "yes|whole|Program was successful|Corrupt" << voice << "" << true << 0;
  QTest::newRow("no answer to ATI3 afterwards")
      << QStringList{"--silent", "ATI3#2"} << false << "unverified" << good << good << voice << ""
      << false << 0;
  QTest::newRow("SIGINT mid-upload") << QStringList{"--rate", "2000"} << false << "failed" << good
                                     << "yes|partly||" << voice << "" << true << int(SIGINT);
}

void TestDepot::road_result_states_what_was_done() {
  QFETCH(QStringList, options);
  QFETCH(bool, anyCountry);
  QFETCH(QString, result);
  QFETCH(QString, boot);
  QFETCH(QString, main);
  QFETCH(QString, identBefore);
  QFETCH(QString, identAfter);
  QFETCH(bool, leftInBootLoader);
  QFETCH(int, signal);

  TE2eRun run;
  TPayloadPlan plan;
  plan.boot = HexImage(40, 1);
  plan.main = HexImage(400, 2);
  if (anyCountry) plan.countries = {0};
  const QString program = run.Program(plan, QStringLiteral("htflash-depot"));
  QVERIFY(!program.isEmpty());
  QVERIFY(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  TSimProcess* sim = run.AttachSim(1, options);
  QVERIFY(sim);
  QTemporaryDir state;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_STATE_HOME", state.path());
  const QString report = QDir(run.WorkDir()).filePath(QStringLiteral("report.csv"));

  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, {"--batch", "--json", "--port", "COM1", "--report", report});
  QVERIFY2(process.waitForStarted(5000), qPrintable(process.errorString()));
  QByteArray out;
  if (signal != 0) {
    while (!out.contains("\"image\":\"main\"") && process.waitForReadyRead(60000))
      out += process.readAllStandardOutput();
    QVERIFY2(out.contains("\"image\":\"main\""), out.constData());
    QVERIFY(::kill(static_cast<pid_t>(process.processId()), signal) == 0);
  }
  QVERIFY(process.waitForFinished(DepotTimeoutMs));
  out += process.readAllStandardOutput();
  const QByteArray err = process.readAllStandardError();
  if (signal != 0) {
    // Ended by the signal, as the shell sees it: 128 + the signal, said in the summary too.
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QCOMPARE(process.exitCode(), signal);
    QVERIFY2(err.contains(QByteArray("exit status ") + QByteArray::number(128 + signal)),
             err.constData());
  } else {
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == (result == "verified" ? 0 : 1), err.constData());
  }

  QJsonObject last;
  for (const QByteArray& line : out.split('\n')) {
    if (line.isEmpty()) continue;
    const QJsonDocument document = QJsonDocument::fromJson(line);
    QVERIFY2(document.isObject(), line.constData());
    last = document.object();
  }
  const auto why = [&] {
    return QStringLiteral("%1\n%2").arg(QString::fromUtf8(QJsonDocument(last).toJson()),
                                        QString::fromUtf8(err));
  };
  QCOMPARE(last.value("event").toString(), QStringLiteral("result"));
  QVERIFY2(last.value("result").toString() == result, qPrintable(why()));
  if (signal != 0) {
    QVERIFY2(last.value("reason").toString().startsWith("interrupted by SIGINT") &&
                 last.value("reason").toString().contains(
                     "a later run on this port with --finish-unfinished finishes it"),
             qPrintable(why()));
  }
  const QJsonObject images = last.value("images").toObject();
  const auto described = [](const QJsonObject& image) {
    const QJsonValue needed = image.value("needed");
    const QString sent = !image.value("sent").toBool()        ? "no"
                         : image.value("sent_whole").toBool() ? "whole"
                                                              : "partly";
    return QStringList{needed.isBool() ? (needed.toBool() ? "yes" : "no") : "", sent,
                       image.value("verdict").toString(), image.value("start").toString()}
        .join('|');
  };
  QVERIFY2(described(images.value("boot").toObject()) == boot, qPrintable(why()));
  QVERIFY2(described(images.value("main").toObject()) == main, qPrintable(why()));
  QCOMPARE(last.value("left_in_boot_loader").toBool(), leftInBootLoader);
  QCOMPARE(last.value("ident_before").toString(), identBefore);
  QCOMPARE(last.value("ident_after").toString(), identAfter);

  // What was sent whole arrived byte for byte, and the result counts its bytes.
  QByteArray whole;
  for (const auto& [name, text] : {std::pair{"boot", plan.boot}, std::pair{"main", plan.main}}) {
    const QJsonObject image = images.value(name).toObject();
    if (!image.value("sent_whole").toBool()) continue;
    QCOMPARE(image.value("bytes").toInteger(), qint64(text.size()));
    whole += text;
  }
  if (signal == 0) QVERIFY(sim->SavedUpload() == whole);

  // The release's facts.
  QCOMPARE(last.value("release").toString(), QString::fromLatin1(plan.ati3));
  QCOMPARE(last.value("language").toString(), QStringLiteral("English"));
  QCOMPARE(last.value("countries").toArray(),
           QJsonArray{anyCountry ? QStringLiteral("000") : QStringLiteral("016")});
  QCOMPARE(last.value("boot_model").toString(), QString::fromLatin1(plan.bootModel));
  QCOMPARE(last.value("main_model").toString(), QString::fromLatin1(plan.mainModel));
  QCOMPARE(last.value("boot_digest").toString().toLatin1(),
           QCryptographicHash::hash(plan.boot, QCryptographicHash::Sha256).toHex());
  QCOMPARE(last.value("main_digest").toString().toLatin1(),
           QCryptographicHash::hash(plan.main, QCryptographicHash::Sha256).toHex());
  QVERIFY(!last.value("version").toString().isEmpty());

  // The report's line says the same.
  QFile csv(report);
  QVERIFY(csv.open(QIODevice::ReadOnly));
  const QList<QByteArray> rows = csv.readAll().trimmed().split('\n');
  QCOMPARE(rows.size(), qsizetype(2));
  QVERIFY2(rows[1].contains(',' + result.toLatin1() + ','), rows[1].constData());
}

HT_E2E_TEST_MAIN(TestDepot)
#include "tst_depot.moc"
