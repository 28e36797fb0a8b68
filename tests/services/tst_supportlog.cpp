/*
 * Checks the support log at two levels: TSupportLog and TSupportLogRun inside the test process,
 * and the built htflash program run as a child. Most tests point the log at a temporary directory,
 * capture standard error, and compare what was said there with the files left behind. The
 * announcement line on standard error supplies the path when the log object is out of reach. Tests
 * that change process-wide state, such as XDG_STATE_HOME or the file size limit, put it back
 * before their final checks, since a failing check returns at once.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "ModalCloser.h"
#include "StderrCapture.h"
#include "app/MainWindow.h"
#include "messages/Diagnostics.h"
#include "services/LineCaptures.h"
#include "services/SupportLog.h"

namespace {

// Group 1 is the zone, group 2 the text. The space after the zone is required even when the text
// is empty.
const QRegularExpression TimedLine(QStringLiteral(
    "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) (.*)$"));
// The second number is optional, which leaves room for names that would otherwise be equal: both
// htflash-20201001T120000.000Z-100.log and the same name ending in -100-1.log match.
const QRegularExpression RunFileName(
    QStringLiteral("^htflash-\\d{8}T\\d{6}\\.\\d{3}Z-\\d+(-\\d+)?\\.log$"));
// The rest of the line is the path, so tests cut it out by skipping this prefix's length.
constexpr char NamedLine[] = "htflash: this run's support log: ";
constexpr char FailureLine[] = "htflash: the support log cannot be written (";

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask keeps the
// set-id and sticky bits, so a stray one makes a comparison with 0600 or 0700 fail. A missing file
// gives -1, which equals no mode.
int Mode(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// The texts of a support log's lines, each checked for its time.
QStringList Texts(const QString& path) {
  QFile file(path);
  // Failures become texts of their own, here and for a line without a time, so that a comparison
  // fails showing the cause.
  if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<cannot read %1>").arg(path)};
  QStringList texts;
  // Skipping empty parts drops the piece after the last newline. An empty message is not lost,
  // since its line still carries a time.
  for (const QString& line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)) {
    const auto match = TimedLine.match(line);
    texts << (match.hasMatch() ? match.captured(2) : QStringLiteral("<no time> ") + line);
  }
  return texts;
}

// The capture of COM1 that the run of the support log `logName` keeps.
QString CaptureOf(const QString& logName) {
  // Cuts off ".log", four characters, because a capture is named after the run without its ending.
  return CaptureFileName(logName.chopped(4), QStringLiteral("COM1"));
}

// Folders are left out even if their names match. Names begin with the time, so sorting by name
// puts the oldest run first.
QStringList RunFiles(const QString& directory) {
  return QDir(directory).entryList({QStringLiteral("htflash-*.log")}, QDir::Files, QDir::Name);
}

QStringList LinesStartingWith(const QString& text, const char* prefix) {
  QStringList lines;
  for (const QString& line : text.split('\n')) {
    if (line.startsWith(QLatin1String(prefix))) lines << line;
  }
  return lines;
}

}  // namespace

// Qt Test calls the private slots in the order declared and runs a test once for each row of the
// function of the same name ending in _data.
class TestSupportLog : public QObject {
  Q_OBJECT

 private slots:
  void each_run_gets_a_private_file();
  void lines_carry_their_times();
  void newest_runs_are_kept();
  void unsafe_directory_is_refused_data();
  void unsafe_directory_is_refused();
  void failed_write_is_said_once_and_nothing_stops();
  void run_log_takes_log_and_diagnostic_lines();
  void default_directory_follows_the_state_home_data();
  void default_directory_follows_the_state_home();
  void program_keeps_its_log_or_goes_on_without_data();
  void program_keeps_its_log_or_goes_on_without();
};

void TestSupportLog::each_run_gets_a_private_file() {
  QTemporaryDir state;
  QVERIFY(state.isValid());
  // Missing parents are made too, private as the directory itself.
  const QString directory = state.filePath(QStringLiteral("a/b/htflash"));

  // The capture has to exist before the logs, because each log names its file on standard error
  // while it is being constructed.
  TStderrCapture capture;
  TSupportLog first(directory);
  // Opened while the first is still open and perhaps within the same millisecond, so the time
  // alone may not keep the names apart.
  TSupportLog second(directory);
  const QString said = capture.Text();

  QVERIFY(first.IsOpen() && second.IsOpen());
  QVERIFY(first.Path() != second.Path());
  for (const TSupportLog* log : {&first, &second}) {
    const QFileInfo file(log->Path());
    QCOMPARE(file.path(), directory);
    QVERIFY2(RunFileName.match(file.fileName()).hasMatch(), qPrintable(file.fileName()));
    QCOMPARE(Mode(log->Path()), 0600);
    QVERIFY(said.contains(QLatin1String(NamedLine) + log->Path() + QLatin1Char('\n')));
  }
  for (const QString& made :
       {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/htflash")}) {
    QCOMPARE(Mode(state.filePath(made)), 0700);
  }

  // A directory someone widened is made private again.
  QVERIFY(::chmod(QFile::encodeName(directory).constData(), 0755) == 0);
  TStderrCapture quiet;
  TSupportLog third(directory);
  QVERIFY(third.IsOpen());
  QCOMPARE(Mode(directory), 0700);
}

void TestSupportLog::lines_carry_their_times() {
  QTemporaryDir state;
  QVERIFY(state.isValid());
  TStderrCapture capture;
  TSupportLog log(state.path());
  log.Write(QStringLiteral("Strato 56K flash utility initialized..."));
  // The two bytes C3 BC are one character, ü, in UTF-8. Reading it back unchanged shows that the
  // log is written as UTF-8 and not in a local encoding.
  log.Write(QString::fromUtf8("Modem ist kein Strato. \xC3\xBC"));
  log.Write(QString());
  // The comparison is exact, so the line naming the log on standard error must not appear in the
  // file. The log is still open here, which means each line has to reach the file without waiting
  // for a close.
  QCOMPARE(Texts(log.Path()),
           (QStringList{QStringLiteral("Strato 56K flash utility initialized..."),
                        QString::fromUtf8("Modem ist kein Strato. \xC3\xBC"), QString()}));
}

void TestSupportLog::newest_runs_are_kept() {
  QTemporaryDir state;
  QVERIFY(state.isValid());
  QDir directory(state.path());
  // Sixty earlier runs, a file of the user's own and a folder that merely looks like a run.
  QStringList earlier;
  for (int run = 0; run < 60; ++run) {
    // Gives 20201001 to 20201060 with numbers 100 to 159. Those past the 31st are no real dates,
    // but they have the right form and sort in order, and a run of today sorts after them all.
    const QString name =
        QStringLiteral("htflash-2020%1T120000.000Z-%2.log").arg(1001 + run).arg(100 + run);
    QFile file(directory.filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QFile capture(directory.filePath(CaptureOf(name)));
    QVERIFY(capture.open(QIODevice::WriteOnly));
    earlier << name;
  }
  QFile notes(directory.filePath(QStringLiteral("notes.txt")));
  QVERIFY(notes.open(QIODevice::WriteOnly));
  notes.close();
  QVERIFY(directory.mkdir(QStringLiteral("htflash-folder.log")));

  TStderrCapture capture;
  TSupportLog log(state.path());
  QVERIFY(log.IsOpen());
  // The announcement comes first, so removing old runs must say nothing ahead of it.
  QVERIFY(capture.Text().startsWith(QLatin1String(NamedLine)));

  // KeptRuns counts the new run as well, so one fewer of the earlier ones stays. If it were 50,
  // mid(11) would leave the newest 49. Sixty has to exceed KeptRuns - 1, or nothing would be
  // removed and the test would show nothing.
  QStringList expected = earlier.mid(60 - (TSupportLog::KeptRuns - 1));
  // The runs removed take their captures with them.
  QStringList captures;
  for (const QString& name : expected) captures << CaptureOf(name);
  // The new run has no capture yet, so only those of the surviving earlier runs are expected, in
  // the same order as their logs.
  QCOMPARE(directory.entryList({QStringLiteral("*.capture.jsonl")}, QDir::Files, QDir::Name),
           captures);
  expected << QFileInfo(log.Path()).fileName();
  QCOMPARE(RunFiles(state.path()), expected);
  QVERIFY(QFile::exists(directory.filePath(QStringLiteral("notes.txt"))));
  QVERIFY(QFileInfo(directory.filePath(QStringLiteral("htflash-folder.log"))).isDir());
}

// Each reason is a part of the failure line. "Not a directory" is the system's own text for
// ENOTDIR, the others are the log's.
void TestSupportLog::unsafe_directory_is_refused_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("reason");
  QTest::newRow("symbolic link to a directory") << "link"
                                                << "is a symbolic link";
  QTest::newRow("a file in its place") << "file"
                                       << "Not a directory";
  QTest::newRow("under a file") << "under-file"
                                << "Not a directory";
  QTest::newRow("owned by another user") << "foreign"
                                         << "belongs to another user";
}

void TestSupportLog::unsafe_directory_is_refused() {
  QFETCH(QString, kind);
  QFETCH(QString, reason);
  QTemporaryDir state;
  QVERIFY(state.isValid());
  QDir root(state.path());
  QString directory = root.filePath(QStringLiteral("htflash"));
  if (kind == QLatin1String("link")) {
    QVERIFY(root.mkdir(QStringLiteral("elsewhere")));
    QVERIFY(QFile::link(root.filePath(QStringLiteral("elsewhere")), directory));
  } else if (kind == QLatin1String("foreign")) {
    QVERIFY(root.mkdir(QStringLiteral("htflash")));
    constexpr uid_t Nobody = 65534;
    // Only a privileged user may give a directory away. Without that right this one row is skipped
    // and the others still run.
    if (::chown(QFile::encodeName(directory).constData(), Nobody, Nobody) != 0) {
      QSKIP("giving a directory to another user needs root");
    }
  } else {
    // The file takes the place of the log directory itself; the under-file row then asks for a
    // directory below it, so that creating the directory is what fails.
    QFile file(directory);
    QVERIFY(file.open(QIODevice::WriteOnly));
    if (kind == QLatin1String("under-file")) directory += QStringLiteral("/deeper");
  }

  TStderrCapture capture;
  TSupportLog log(directory);
  // Writing to a log that never opened must be harmless and silent: the two lines may not add to
  // the single failure counted below.
  log.Write(QStringLiteral("a line"));
  log.Write(QStringLiteral("another line"));
  const QString said = capture.Text();

  QVERIFY(!log.IsOpen());
  QVERIFY(log.Path().isEmpty());
  const QStringList failures = LinesStartingWith(said, FailureLine);
  QCOMPARE(failures.size(), 1);
  QVERIFY2(failures[0].contains(reason), qPrintable(failures[0]));
  QVERIFY(!said.contains(QLatin1String(NamedLine)));
  // Matters for the link row, where a log that followed the link would leave its file in this
  // folder. In the other rows the folder does not exist and the list is empty anyway.
  QVERIFY(RunFiles(root.filePath(QStringLiteral("elsewhere"))).isEmpty());
}

void TestSupportLog::failed_write_is_said_once_and_nothing_stops() {
  QTemporaryDir state;
  QVERIFY(state.isValid());
  TStderrCapture capture;
  TSupportLog log(state.path());
  // Long enough that the limit below still lets standard error's capture file grow.
  log.Write(QStringLiteral("before the disk filled ") + QString(4000, QLatin1Char('.')));
  // Taken from the file system, so it already includes the long line; the limit is set in relation
  // to it.
  const qint64 size = QFileInfo(log.Path()).size();

  // A file that cannot grow: what a full disk or a quota does to the writes.
  rlimit saved{};
  QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the log can handle.
  const auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved;
  // Only the soft limit is lowered. Lowering the hard one too would keep an unprivileged process
  // from raising it again afterwards. The limit holds for every file this process writes, not just
  // the log.
  limit.rlim_cur = static_cast<rlim_t>(size + 10);
  QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
  // The first ten bytes may still get in before the write fails, so the file can end in a
  // fragment. That is why only its first line is checked at the end.
  log.Write(QStringLiteral("a line far longer than the ten bytes that are left"));
  log.Write(QStringLiteral("and another"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedSignal);
  // Space is available again, but a log that has failed stays closed and does not say so a second
  // time.
  log.Write(QStringLiteral("after the disk was freed"));
  const QString said = capture.Text();

  QVERIFY(!log.IsOpen());
  const QStringList failures = LinesStartingWith(said, FailureLine);
  QCOMPARE(failures.size(), 1);
  // Unlike a log refused at the start, whose path is empty, one that fails later keeps its path.
  QVERIFY2(failures[0].contains(log.Path()), qPrintable(failures[0]));
  QVERIFY(Texts(log.Path()).first().startsWith(QLatin1String("before the disk filled ")));
}

void TestSupportLog::run_log_takes_log_and_diagnostic_lines() {
  QTemporaryDir state;
  QVERIFY(state.isValid());
  const QByteArray savedHome = qgetenv("XDG_STATE_HOME");
  // Has to be set before the run is constructed: TSupportLogRun is given no directory and takes it
  // from the environment.
  qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
  TForm1 form;
  // A stopped timer cannot fire and add to the lines counted exactly below.
  form.Timer1.stop();
  QString path;
  {
    TStderrCapture capture;
    // Log and diagnostic lines go to the file only while this object lives. It is destroyed at the
    // end of the block, before the capture declared ahead of it.
    const TSupportLogRun run;
    form.LogEvent(QStringLiteral("Device present on COM1."));
    Diagnose(QStringLiteral("COM2 (/dev/ttyS1): cannot open: Permission denied."));
    // If no line was found, value(0) gives an empty string and the path stays empty, so the test
    // fails at a comparison below instead of on a missing element.
    path = LinesStartingWith(capture.Text(), NamedLine).value(0).mid(int(strlen(NamedLine)));
  }
  // Once the run's log is gone, nothing more reaches a file.
  TStderrCapture capture;
  form.LogEvent(QStringLiteral("after the run"));
  Diagnose(QStringLiteral("after the run, too"));
  qputenv("XDG_STATE_HOME", savedHome);

  QCOMPARE(QFileInfo(path).path(), state.filePath(QStringLiteral("htflash")));
  const QStringList texts = Texts(path);
  // The start line and the two written during the run; either line written after it would make
  // this four or more.
  QCOMPARE(texts.size(), 3);
  QVERIFY2(texts[0].startsWith(QLatin1String("htflash started: ")), qPrintable(texts[0]));
  QCOMPARE(texts.mid(1),
           (QStringList{QStringLiteral("Device present on COM1."),
                        QStringLiteral("COM2 (/dev/ttyS1): cannot open: Permission denied.")}));
  QCOMPARE(RunFiles(state.filePath(QStringLiteral("htflash"))).size(), 1);
}

// An empty stateHome stands for a variable that is not set at all.
void TestSupportLog::default_directory_follows_the_state_home_data() {
  QTest::addColumn<QByteArray>("stateHome");
  QTest::addColumn<QString>("expected");
  const QString home = QDir::homePath();
  QTest::newRow("set") << QByteArray("/var/tmp/state") << QStringLiteral("/var/tmp/state/htflash");
  QTest::newRow("unset") << QByteArray() << home + QStringLiteral("/.local/state/htflash");
  QTest::newRow("relative, so ignored")
      << QByteArray("state") << home + QStringLiteral("/.local/state/htflash");
}

void TestSupportLog::default_directory_follows_the_state_home() {
  QFETCH(QByteArray, stateHome);
  QFETCH(QString, expected);
  const QByteArray saved = qgetenv("XDG_STATE_HOME");
  if (stateHome.isEmpty()) {
    qunsetenv("XDG_STATE_HOME");
  } else {
    qputenv("XDG_STATE_HOME", stateHome);
  }
  const QString directory = TSupportLog::DefaultDirectory();
  // Restored before the comparison, because a failing QCOMPARE leaves the function and later tests
  // would see the changed value.
  qputenv("XDG_STATE_HOME", saved);
  QCOMPARE(directory, expected);
}

void TestSupportLog::program_keeps_its_log_or_goes_on_without_data() {
  QTest::addColumn<bool>("writable");
  QTest::newRow("state directory usable") << true;
  QTest::newRow("state home is a file") << false;
}

// The utility as a user starts it: it names its support log at start and writes there what
// the log and the diagnostics say; without a usable state directory it says so once and runs
// its detection to the end all the same.
void TestSupportLog::program_keeps_its_log_or_goes_on_without() {
  QFETCH(bool, writable);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QDir dir(work.path());
  QVERIFY(dir.mkdir(QStringLiteral("c")));
  QVERIFY(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("c"))).constData(), 0700) == 0);
  const QString stateHome = dir.filePath(QStringLiteral("state"));
  if (!writable) {
    // An ordinary file here means no htflash directory can be created below it, whatever rights
    // the user has, so this row works for root too.
    QFile file(stateHome);
    QVERIFY(file.open(QIODevice::WriteOnly));
  }

  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), dir.filePath(QStringLiteral("c")));
  // None of these four paths is ever created, so the run does not depend on the machine's serial
  // ports and each port has a failure to report.
  for (int port = 1; port <= 4; ++port) {
    environment.insert(QStringLiteral("HTFLASH_COM%1").arg(port),
                       dir.filePath(QStringLiteral("no-port-%1").arg(port)));
  }
  QProcess program;
  program.setProcessEnvironment(environment);
  program.setWorkingDirectory(work.path());
  // HTFLASH_BIN_DIR has to be set by whoever runs the tests; without it the path becomes /htflash
  // and the start fails.
  program.start(qEnvironmentVariable("HTFLASH_BIN_DIR") + QStringLiteral("/htflash"), {});
  QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
  QByteArray err;
  QElapsedTimer clock;
  clock.start();
  // Ends on the whole line "Complete.", after 30 seconds, or when the program exits. Output is
  // gathered in pieces of any length, so the search covers everything received so far and not just
  // the latest piece.
  while (!err.contains("\nComplete.\n") && clock.elapsed() < 30000 &&
         program.state() == QProcess::Running) {
    program.waitForReadyRead(200);
    err += program.readAllStandardError();
  }
  const QString said = QString::fromUtf8(err);
  const QStringList named = LinesStartingWith(said, NamedLine);
  const QString path = named.value(0).mid(int(strlen(NamedLine)));
  // The file gets each line just after standard error does.
  if (!path.isEmpty()) QTRY_VERIFY(Texts(path).contains(QStringLiteral("Complete.")));
  // The program is not asked to quit, so whatever the log holds now was written while it ran and
  // owes nothing to an orderly shutdown.
  program.kill();
  program.waitForFinished(5000);
  QVERIFY2(said.contains(QLatin1String("\nComplete.\n")), qPrintable(said));

  const QStringList failures = LinesStartingWith(said, FailureLine);
  if (!writable) {
    QVERIFY(named.isEmpty());
    QCOMPARE(failures.size(), 1);
    return;
  }
  QVERIFY(failures.isEmpty());
  QCOMPARE(named.size(), 1);
  QCOMPARE(QFileInfo(path).path(), stateHome + QStringLiteral("/htflash"));
  QCOMPARE(Mode(path), 0600);
  QCOMPARE(Mode(stateHome + QStringLiteral("/htflash")), 0700);

  // The log's and the diagnostics' lines, in the order standard error had them (which also
  // has the platform's own warnings, not kept).
  const QStringList console = said.split('\n');
  const QStringList texts = Texts(path);
  QVERIFY2(texts.value(0).startsWith(QLatin1String("htflash started: ")),
           qPrintable(texts.value(0)));
  // Each search starts just past the last match: a text found at 3 makes the next begin at 4. This
  // checks the order, and a text logged twice needs two lines on the console. Console lines in
  // between are passed over.
  qsizetype at = 0;
  // The start line is left out, as it is not required to appear on standard error.
  for (const QString& text : texts.mid(1)) {
    at = console.indexOf(text, at);
    QVERIFY2(at >= 0, qPrintable(text));
    ++at;
  }
  QVERIFY(texts.contains(QStringLiteral("Strato 56K flash utility initialized...")));
  for (int port = 1; port <= 4; ++port) {
    const QString reason = QStringLiteral("COM%1 (").arg(port);
    QVERIFY2(std::any_of(texts.begin(), texts.end(),
                         [&](const QString& text) { return text.startsWith(reason); }),
             qPrintable(reason));
  }
  // Nothing may follow the end of the detection, which also shows that the file was read after its
  // last line had arrived.
  QCOMPARE(texts.last(), QStringLiteral("Complete."));
}

HT_APP_TEST_MAIN(TestSupportLog)
#include "tst_supportlog.moc"
