// The captures of this folder replayed against the utility as it is now: htmodemsim plays the
// modem each capture shows, the utility runs the road in depot mode, and the capture it keeps
// must end with the same outcome and part nowhere from the recorded one (htcapture diff). A
// pause that moved must make the same comparison fail and name the step. And where a run keeps
// its capture, and when it keeps none.

#include <QJsonDocument>
#include <QJsonObject>

#include "SimProcess.h"
#include "capture/CaptureReader.h"

namespace {

constexpr int RunTimeoutMs = 180'000;
// How far a pause of a replayed run may move from the recorded one. These tests run beside the
// whole suite on two cores, where a step of the utility or an answer of the simulator comes
// late by well over a second (measured: 0.3 to 1.4 s with some thirty processes ready to run);
// a pause of the dialogue that moves by more than that parts the runs. The same captures
// compared without a run between them part at any pause moved by more than htcapture's own
// tolerance (moved_pause_parts_at_its_step).
constexpr char ReplayToleranceMs[] = "1500";

QString Recorded(const QString& name) {
  return QDir(qEnvironmentVariable("HTFLASH_SOURCE_DIR"))
      .filePath(QStringLiteral("tests/captures/%1.jsonl").arg(name));
}

QString Program(const char* name) {
  return QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath(QLatin1String(name));
}

QString Json(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// htcapture diff A B: its exit status and what it printed.
std::pair<int, QString> Diff(const QString& a, const QString& b, const QStringList& options = {}) {
  QProcess diff;
  diff.start(Program("htcapture"),
             QStringList{QStringLiteral("diff")} + options + QStringList{a, b});
  if (!diff.waitForFinished(30'000)) return {-1, QStringLiteral("htcapture diff did not end")};
  return {diff.exitCode(),
          QString::fromUtf8(diff.readAllStandardOutput() + diff.readAllStandardError())};
}

// One replay after another on one port: the runs share the state folder (a flash cut short
// leaves its record for the next run there) and the port's path, which the record knows it by.
class TReplays {
 public:
  TReplays() : m_line(m_dir.filePath(QStringLiteral("com1"))) {
    QDir(m_dir.path()).mkpath(QStringLiteral("state"));
    QDir(m_dir.path()).mkpath(QStringLiteral("config"));
    QDir(m_dir.path()).mkdir(QStringLiteral("c"));
    QFile::setPermissions(m_dir.filePath(QStringLiteral("c")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }

  // The utility in depot mode with `options` on the port, against htmodemsim with
  // `modem`, each run's captures removed first; false (see Error) when it did not end.
  bool Run(const QStringList& modem, const QStringList& options) {
    TSimProcess sim(modem);
    if (!sim.Start()) return Fail(sim.ErrorText());
    QFile::remove(m_line);
    if (!QFile::link(sim.LinkPath(), m_line)) return Fail(QStringLiteral("no link to the modem"));
    for (const QString& old : Kept()) QFile::remove(StateFolder().filePath(old));

    QProcess utility;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), m_dir.filePath(QStringLiteral("c")));
    utility.setProcessEnvironment(environment);
    utility.start(Program("htflash"),
                  QStringList{QStringLiteral("--batch"), QStringLiteral("--json"),
                              QStringLiteral("--port"), m_line, QStringLiteral("--report"),
                              m_dir.filePath(QStringLiteral("report.csv"))} +
                      options);
    if (!utility.waitForFinished(RunTimeoutMs)) {
      utility.kill();
      utility.waitForFinished();
      return Fail(QStringLiteral("the utility did not end"));
    }
    m_said = QString::fromUtf8(utility.readAllStandardError());
    sim.Stop();
    m_said += QString::fromUtf8(sim.StandardError());
    return true;
  }

  // Plays the modem of `capture` to the utility in depot mode with `options`; the capture the
  // run kept, or empty (see Error).
  QString Replay(const QString& capture, const QStringList& options) {
    if (!Run({QStringLiteral("--replay"), capture}, options)) return {};
    const QStringList made = Kept();
    if (made.size() != 1) {
      Fail(QStringLiteral("the run kept %1 captures").arg(made.size()));
      return {};
    }
    // Kept beside the others, so that a later replay's files do not take its place.
    const QString path =
        m_dir.filePath(QFileInfo(capture).completeBaseName() + QStringLiteral(".replayed.jsonl"));
    QFile::remove(path);
    if (!QFile::rename(StateFolder().filePath(made.first()), path)) {
      Fail(QStringLiteral("the capture cannot be moved"));
      return {};
    }
    return path;
  }

  // The state folder, where the runs keep their support logs and captures.
  QDir StateFolder() const { return QDir(m_dir.filePath(QStringLiteral("state/htflash"))); }
  QStringList Kept() const {
    return StateFolder().entryList({QStringLiteral("*.capture.jsonl")}, QDir::Files);
  }
  // The settings file's text.
  bool Settle(const QByteArray& settings) const {
    QFile file(m_dir.filePath(QStringLiteral("config/htflash/ports.conf")));
    return QDir().mkpath(QFileInfo(file).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(settings) == settings.size();
  }

  // Why the last replay failed, and what the utility and the simulator said on standard error.
  QString Error() const { return m_error + QLatin1Char('\n') + m_said; }
  QString Said() const { return m_said; }
  QString Directory() const { return m_dir.path(); }

 private:
  bool Fail(const QString& why) {
    m_error = why;
    return false;
  }

  QTemporaryDir m_dir;
  QString m_line;
  QString m_error;
  QString m_said;
};

}  // namespace

class TestReplayedCaptures : public QObject {
  Q_OBJECT

 private slots:
  void replay_ends_as_recorded_data();
  void replay_ends_as_recorded();
  void moved_pause_parts_at_its_step();
  void capture_kept_beside_the_support_log_unless_turned_off_data();
  void capture_kept_beside_the_support_log_unless_turned_off();
};

// Each row: the captures of one port, replayed in order (a later one may finish what an earlier
// one left), each with the depot options it was recorded with ("capture:option,option").
void TestReplayedCaptures::replay_ends_as_recorded_data() {
  QTest::addColumn<QStringList>("roads");
  QTest::newRow("good flash") << QStringList{"good-flash"};
  QTest::newRow("found in its boot loader") << QStringList{"found-in-boot-loader"};
  QTest::newRow("images rejected") << QStringList{"images-rejected"};
  QTest::newRow("answers late") << QStringList{"answers-late:--dry-run"};
  QTest::newRow("pulled adapter, the flash cut short finished")
      << QStringList{"pulled-adapter", "cut-short-finished:--finish-unfinished"};
}

namespace {

// Replays the roads of one row in order on one port; empty when each ended as recorded, else
// what parted.
QString ReplayRoads(const QStringList& roads) {
  TReplays replays;
  for (const QString& road : roads) {
    const QString name = road.section(QLatin1Char(':'), 0, 0);
    const QStringList options =
        road.section(QLatin1Char(':'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts);
    const TCaptureRead recorded = ReadCaptureFile(Recorded(name));
    if (!recorded.capture) return recorded.error;
    if (recorded.capture->Outcome().isEmpty()) return name + QStringLiteral(": no outcome kept");
    const QString path = replays.Replay(Recorded(name), options);
    if (path.isEmpty()) return name + QStringLiteral(": ") + replays.Error();
    const TCaptureRead replayed = ReadCaptureFile(path);
    if (!replayed.capture) return replayed.error;
    if (!replayed.capture->complete) return name + QStringLiteral(": the capture is not whole");
    const auto [status, report] = Diff(
        Recorded(name), path, {QStringLiteral("--tolerance"), QLatin1String(ReplayToleranceMs)});
    if (replayed.capture->Outcome() != recorded.capture->Outcome()) {
      return QStringLiteral("%1: the outcome\n  recorded %2\n  replayed %3\n%4\n%5")
          .arg(name, Json(recorded.capture->Outcome()), Json(replayed.capture->Outcome()), report,
               replays.Said());
    }
    if (status != 0 || replays.Said().contains(QLatin1String("parts from the capture")))
      return name + QStringLiteral(": ") + report + replays.Said();
  }
  return {};
}

}  // namespace

// A replay that parts on a machine loaded far past its cores is run once more from the start,
// and the second must end as recorded. Seen under the whole suite beside the virtual machines:
// the utility met no answer in a wait (the model query, the start command) that the recorded
// answer came well within; its cause is not yet known, and the first parting is shown.
void TestReplayedCaptures::replay_ends_as_recorded() {
  QFETCH(QStringList, roads);
  const QString first = ReplayRoads(roads);
  if (first.isEmpty()) return;
  qWarning().noquote() << "the first replay parted, replayed once more:\n" << first;
  const QString second = ReplayRoads(roads);
  QVERIFY2(second.isEmpty(), qPrintable(second));
}

// The capture of the modem that answers late, with the pause before the country check's
// command moved by four seconds, as a change of the utility's pause would move it: the runs part
// there, at the step the command was sent in, both between the two captures and when the
// edited capture is replayed against the utility, whose pause did not move.
void TestReplayedCaptures::moved_pause_parts_at_its_step() {
  QFile original(Recorded(QStringLiteral("answers-late")));
  QVERIFY(original.open(QIODevice::ReadOnly));
  constexpr qint64 Moved = 4'000'000;
  const QByteArray command = "\"data\":\"ATY14\\r\"";
  QByteArray edited;
  int step = -1;
  QString stepName;
  bool moving = false;
  for (const QByteArray& line : original.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    QJsonObject record = QJsonDocument::fromJson(line).object();
    if (!moving && record.value(QLatin1String("kind")).toString() == QLatin1String("step")) {
      step = record.value(QLatin1String("step")).toInt();
      stepName = record.value(QLatin1String("name")).toString();
    }
    moving = moving || line.contains(command);
    if (moving && record.contains(QLatin1String("t")))
      record.insert(QStringLiteral("t"), record.value(QLatin1String("t")).toInteger() + Moved);
    edited += QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
  }
  QVERIFY2(moving && step >= 0, "the capture has no country check");
  TReplays replays;
  const QString path = QDir(replays.Directory()).filePath(QStringLiteral("moved.jsonl"));
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(edited);
  file.close();
  const QString where = QStringLiteral("step %1 (%2): the pause before ATY14\\r moved by")
                            .arg(QString::number(step), stepName);

  const auto [status, report] = Diff(Recorded(QStringLiteral("answers-late")), path);
  QCOMPARE(status, 1);
  QVERIFY2(report.contains(where + QStringLiteral(" 4.000 s")), qPrintable(report));

  const QString replayed = replays.Replay(path, {QStringLiteral("--dry-run")});
  QVERIFY2(!replayed.isEmpty(), qPrintable(replays.Error()));
  const auto [againStatus, again] =
      Diff(path, replayed, {QStringLiteral("--tolerance"), QLatin1String(ReplayToleranceMs)});
  QCOMPARE(againStatus, 1);
  QVERIFY2(again.contains(where), qPrintable(again));
}

void TestReplayedCaptures::capture_kept_beside_the_support_log_unless_turned_off_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QByteArray>("settings");
  QTest::addColumn<bool>("kept");
  QTest::newRow("kept") << QStringList{} << QByteArray("capture = on\n") << true;
  QTest::newRow("--no-capture") << QStringList{"--no-capture"} << QByteArray() << false;
  QTest::newRow("capture = off") << QStringList{} << QByteArray("capture = off\n") << false;
}

// A run keeps its port's capture beside its support log, named after it and readable by the
// user alone, unless the command line or the settings file says no.
void TestReplayedCaptures::capture_kept_beside_the_support_log_unless_turned_off() {
  QFETCH(QStringList, options);
  QFETCH(QByteArray, settings);
  QFETCH(bool, kept);
  TReplays runs;
  QVERIFY(runs.Settle(settings));
  QVERIFY2(runs.Run({}, options << QStringLiteral("--dry-run")), qPrintable(runs.Error()));
  const QStringList logs = runs.StateFolder().entryList({QStringLiteral("htflash-*.log")});
  QCOMPARE(logs.size(), qsizetype(1));
  const QStringList captures = runs.Kept();
  QVERIFY2(captures.size() == (kept ? 1 : 0), qPrintable(captures.join(' ') + runs.Said()));
  if (!kept) return;
  QVERIFY2(captures.first().startsWith(logs.first().chopped(4) + QLatin1Char('_')),
           qPrintable(captures.first()));
  const QString path = runs.StateFolder().filePath(captures.first());
  QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser),
           QFile::ReadOwner | QFile::WriteOwner);
  const TCaptureRead read = ReadCaptureFile(path);
  QVERIFY2(read.capture && read.capture->complete, qPrintable(read.error));
  QCOMPARE(read.capture->Outcome().value(QLatin1String("end")).toString(),
           QStringLiteral("running"));
}

QTEST_GUILESS_MAIN(TestReplayedCaptures)
#include "tst_replayed_captures.moc"
