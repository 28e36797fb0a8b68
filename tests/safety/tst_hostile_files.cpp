// Files and names from outside the program: a link planted where the program removes, a named
// pipe or a device where it reads or writes a file, a file far larger than any it makes, a name
// with a line break or that differs only by case. Each ends within a stated bound with a clear
// line and the right exit status, and nothing outside the program's own files changes.

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "SimProcess.h"
#include "StderrCapture.h"
#include "modem/LineAddress.h"
#include "modem/PortChoice.h"
#include "modem/PortIdentity.h"
#include "payload/WorkFiles.h"
#include "services/FlashRecordStore.h"
#include "services/SupportLog.h"

namespace {

// A dry run of one port ends in about three seconds; a hang never does.
constexpr int RunBoundMs = 20'000;
// What a run that stops on its own at a file must take at most.
constexpr int QuickBoundMs = 5'000;
constexpr uid_t OtherUser = 65534;

QString Bin(const QString& program) {
  return QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath(program);
}

bool Write(const QString& path, const QByteArray& data) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A folder of someone else's files that a planted link points at: what must stay as it is.
class TVictim {
 public:
  TVictim() {
    Write(File(QStringLiteral("a")), "someone's file\n");
    Write(File(QStringLiteral(".b")), "someone's hidden file\n");
    Write(File(QStringLiteral("htflash-20990101T000000.000Z-1.log")), "someone's log\n");
  }
  QString Path() const { return m_dir.path(); }
  QString File(const QString& name) const { return m_dir.filePath(name); }
  // Every file as it was.
  bool Intact() const {
    return Read(File(QStringLiteral("a"))) == "someone's file\n" &&
           Read(File(QStringLiteral(".b"))) == "someone's hidden file\n" &&
           Read(File(QStringLiteral("htflash-20990101T000000.000Z-1.log"))) == "someone's log\n" &&
           QDir(Path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size() ==
               3;
  }

 private:
  QTemporaryDir m_dir;
};

struct TRun {
  bool ended = false;
  qint64 ms = 0;
  QProcess::ExitStatus status = QProcess::NormalExit;
  int code = -1;
  QString err;
};

// Runs `program` with `arguments` in `environment`, killed once `boundMs` have passed.
TRun RunBounded(const QString& program, const QStringList& arguments,
                const QProcessEnvironment& environment, int boundMs) {
  QProcess process;
  process.setProcessEnvironment(environment);
  QElapsedTimer clock;
  clock.start();
  process.start(program, arguments);
  TRun run;
  if (!process.waitForStarted(5000)) return run;
  run.ended = process.waitForFinished(boundMs);
  run.ms = clock.elapsed();
  if (!run.ended) {
    // A port's process of a hung run has its own process group; the whole group goes.
    ::kill(-pid_t(process.processId()), SIGKILL);
    process.kill();
    process.waitForFinished(5000);
  }
  run.status = process.exitStatus();
  run.code = process.exitCode();
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

// The environment of a run: its own drive C:, state and settings folders, COM1 to COM4 none.
QProcessEnvironment Environment(const QString& driveC, const QString& state,
                                const QString& config) {
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  e.insert(QStringLiteral("HTFLASH_DRIVE_C"), driveC);
  e.insert(QStringLiteral("XDG_STATE_HOME"), state);
  e.insert(QStringLiteral("XDG_CONFIG_HOME"), config);
  // No bus: nothing of the machine's ModemManager is part of these runs.
  e.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
  for (int n = 1; n <= 4; ++n)
    e.insert(QStringLiteral("HTFLASH_COM%1").arg(n), QStringLiteral("none"));
  return e;
}

}  // namespace

class TestHostileFiles : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void planted_link_removes_nothing_outside_data();
  void planted_link_removes_nothing_outside();
  void foreign_file_ends_with_a_line_data();
  void foreign_file_ends_with_a_line();
  void outside_names_mean_what_the_port_opens_data();
  void outside_names_mean_what_the_port_opens();
  void support_log_keeps_the_newest_runs_by_time();
  void report_write_that_fails_keeps_whole_lines();
  void runs_ending_together_write_the_header_once();
  void folders_are_made_only_inside_the_users_own();

 private:
  std::unique_ptr<QTemporaryDir> m_root;
  QString m_driveC;
  QString m_state;
  QString m_config;
};

void TestHostileFiles::init() {
  m_root = std::make_unique<QTemporaryDir>();
  QVERIFY(m_root->isValid());
  m_driveC = m_root->filePath(QStringLiteral("drive"));
  m_state = m_root->filePath(QStringLiteral("state"));
  m_config = m_root->filePath(QStringLiteral("config"));
  QVERIFY(QDir().mkpath(m_driveC) && QDir().mkpath(m_state) &&
          QDir().mkpath(m_config + QStringLiteral("/htflash")));
  QVERIFY(::chmod(QFile::encodeName(m_driveC).constData(), 0700) == 0);
  qputenv("HTFLASH_DRIVE_C", m_driveC.toLocal8Bit());
  qputenv("XDG_STATE_HOME", m_state.toLocal8Bit());
  qputenv("XDG_CONFIG_HOME", m_config.toLocal8Bit());
}

void TestHostileFiles::planted_link_removes_nothing_outside_data() {
  QTest::addColumn<QString>("road");
  QTest::newRow("a work file's name in drive C:") << "work file";
  QTest::newRow("drive C: itself, one work file removed") << "drive C";
  QTest::newRow("a record's name") << "record";
  QTest::newRow("the state folder, a record removed") << "state folder";
  QTest::newRow("a record's temporary name") << "record temporary";
  QTest::newRow("a support log's name among those pruned") << "support log";
  QTest::newRow("a depot port's old work-folder name") << "depot folder";
  QTest::newRow("drive C: shared by everyone (sticky)") << "shared drive C";
}

void TestHostileFiles::planted_link_removes_nothing_outside() {
  QFETCH(QString, road);
  TVictim victim;
  const auto plant = [&](const QString& at) {
    QFile::remove(at);
    return QFile::link(victim.Path(), at);
  };
  const auto plantFile = [&](const QString& at) {
    QFile::remove(at);
    return QFile::link(victim.File(QStringLiteral("a")), at);
  };
  const TPortIdentity port = ReadPortIdentity(ParseLine(QStringLiteral("/dev/null")));
  TFlashRecord record;
  record.Country = "016";
  record.CountryChecked = QDateTime::currentDateTimeUtc();
  record.Ati3Response = "Strato 56K";
  record.BootLoaderAnswer = "STB-2.10 STM-4.07";

  if (road == QLatin1String("work file")) {
    QVERIFY(plantFile(WorkFilePath(QString::fromLatin1(MainHexName))));
    RemoveWorkFiles();
    QVERIFY(!QFileInfo::exists(WorkFilePath(QString::fromLatin1(MainHexName))));
  } else if (road == QLatin1String("drive C")) {
    // The removal of one work file by its path, with drive C: replaced by a link since.
    QVERIFY(QDir(m_driveC).removeRecursively() && plant(m_driveC));
    const QString named = victim.File(QStringLiteral("~1~Z~6~X.$$$"));
    QVERIFY(Write(named, "someone's\n"));
    RemoveWorkFile(WorkFilePath(QString::fromLatin1(BootHexName)));
    RemoveWorkFiles();
    QCOMPARE(Read(named), QByteArray("someone's\n"));
    QVERIFY(QFile::remove(named));
  } else if (road == QLatin1String("record")) {
    TFlashRecordStore records;
    QVERIFY(QDir().mkpath(records.Directory()));
    QVERIFY(plantFile(records.PathFor(port)));
    records.Remove(port);
    QVERIFY(!QFileInfo(records.PathFor(port)).isSymLink());
  } else if (road == QLatin1String("state folder")) {
    TFlashRecordStore records;
    QVERIFY(plant(records.Directory()));
    QVERIFY(Write(victim.File(QFileInfo(records.PathFor(port)).fileName()), "someone's\n"));
    TStderrCapture capture;
    records.Remove(port);
    records.Write(port, record);
    QVERIFY(capture.Text().contains(QStringLiteral("it is a symbolic link")));
    QCOMPARE(Read(victim.File(QFileInfo(records.PathFor(port)).fileName())),
             QByteArray("someone's\n"));
    QVERIFY(QFile::remove(victim.File(QFileInfo(records.PathFor(port)).fileName())));
  } else if (road == QLatin1String("record temporary")) {
    TFlashRecordStore records;
    QVERIFY(QDir().mkpath(records.Directory()));
    const QFileInfo file(records.PathFor(port));
    QVERIFY(plantFile(file.path() + QStringLiteral("/.") + file.fileName() +
                      QStringLiteral(".new-%1").arg(::getpid())));
    records.Write(port, record);
    QVERIFY(records.Find(port).has_value());
  } else if (road == QLatin1String("support log")) {
    const QString logs = TSupportLog::DefaultDirectory();
    QVERIFY(QDir().mkpath(logs));
    for (int i = 0; i < TSupportLog::KeptRuns + 5; ++i)
      QVERIFY(Write(QStringLiteral("%1/htflash-20200101T0000%2.000Z-1.log")
                        .arg(logs)
                        .arg(i, 2, 10, QLatin1Char('0')),
                    "old\n"));
    QVERIFY(plantFile(logs + QStringLiteral("/htflash-20000101T000000.000Z-1.log")));
    {
      TStderrCapture quiet;
      TSupportLog log(logs);
      QVERIFY(log.IsOpen());
    }
    QVERIFY(QFileInfo(logs + QStringLiteral("/htflash-20000101T000000.000Z-1.log")).isSymLink());
  } else {
    // A depot run: with the old name of a port's folder planted as a link (the process's own
    // number is known before it starts, through a shell that becomes the program), or with
    // drive C: shared by everyone.
    TSimProcess sim;
    QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
    QString driveC = m_driveC;
    if (road == QLatin1String("shared drive C")) {
      driveC = m_root->filePath(QStringLiteral("shared"));
      QVERIFY(QDir().mkpath(driveC) && ::chmod(QFile::encodeName(driveC).constData(), 01777) == 0);
    }
    QProcessEnvironment e = Environment(driveC, m_state, m_config);
    e.insert(QStringLiteral("VICTIM"), victim.Path());
    const TRun run = RunBounded(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("ln -s \"$VICTIM\" \"$HTFLASH_DRIVE_C/depot-$$-1\"; exec \"$0\" --batch "
                        "--port \"$1\" --dry-run"),
         Bin(QStringLiteral("htflash")), sim.LinkPath()},
        e, RunBoundMs);
    QVERIFY2(run.ended, qPrintable(run.err));
    QCOMPARE(run.status, QProcess::NormalExit);
    if (road == QLatin1String("shared drive C")) {
      QVERIFY2(
          run.code == 1 && run.err.contains(QStringLiteral("writable by its group or by others")),
          qPrintable(run.err));
    } else {
      QVERIFY2(run.code == 0, qPrintable(run.err));
      // The port's own folder is gone again; the planted link is left as it was.
      const QStringList left =
          QDir(driveC).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
      QCOMPARE(left.size(), 1);
      QVERIFY(QFileInfo(QDir(driveC).filePath(left.front())).isSymLink());
    }
  }
  QVERIFY(victim.Intact());
}

void TestHostileFiles::foreign_file_ends_with_a_line_data() {
  QTest::addColumn<QString>("file");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("said");
  QTest::newRow("the default report, readable by others before: the baseline")
      << "default report"
      << "plain" << 0 << "htflash: report: ";
  QTest::newRow("the report, a named pipe")
      << "report"
      << "fifo" << 1 << "cannot be written: it is no regular file";
  QTest::newRow("the report, /dev/full")
      << "report"
      << "/dev/full" << 1 << "cannot be written: it is no regular file";
  QTest::newRow("the report, a folder") << "report"
                                        << "folder" << 1 << "cannot be written: ";
  QTest::newRow("the report, in a missing folder")
      << "report"
      << "missing" << 1 << "cannot be written: No such file or directory";
  QTest::newRow("the report, a symbolic link")
      << "report"
      << "link" << 1 << "cannot be written: it is a symbolic link";
  QTest::newRow("the report, another user's file")
      << "report"
      << "foreign" << 1 << "cannot be written: it belongs to another user";
  QTest::newRow("the report, over 256 MiB")
      << "report"
      << "huge" << 1 << "cannot be written: it is larger than 256 MiB";
  QTest::newRow("the default report, a link")
      << "default report"
      << "link" << 1 << "cannot be written: it is a symbolic link";
  QTest::newRow("the default report, its folder a link")
      << "default report"
      << "folder link" << 1 << "cannot be written: it is a symbolic link";
  QTest::newRow("the settings file, a named pipe (depot)")
      << "settings"
      << "fifo" << 0 << "ports.conf: is no regular file; no port is taken from it";
  QTest::newRow("the settings file, a named pipe (window)")
      << "window settings"
      << "fifo" << -1 << "ports.conf: is no regular file; no port is taken from it";
  QTest::newRow("a record, a named pipe") << "record"
                                          << "fifo" << -1 << "it is no regular file";
  QTest::newRow("a record over 64 KiB") << "record"
                                        << "huge" << -1 << "it is larger than 64 KiB";
}

void TestHostileFiles::foreign_file_ends_with_a_line() {
  QFETCH(QString, file);
  QFETCH(QString, kind);
  QFETCH(int, exitCode);
  QFETCH(QString, said);
  TVictim victim;
  if (file == QLatin1String("record")) {
    // Read by the store without waiting for a writer, and refused whole.
    TFlashRecordStore records;
    const TPortIdentity port = ReadPortIdentity(ParseLine(QStringLiteral("/dev/null")));
    QVERIFY(QDir().mkpath(records.Directory()));
    const QByteArray path = QFile::encodeName(records.PathFor(port));
    if (kind == QLatin1String("fifo")) {
      QVERIFY(::mkfifo(path.constData(), 0600) == 0);
    } else {
      QVERIFY(Write(records.PathFor(port), QByteArray(65 * 1024, ' ')));
      QVERIFY(::chmod(path.constData(), 0600) == 0);
    }
    TStderrCapture capture;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!records.Find(port));
    QVERIFY(clock.elapsed() < QuickBoundMs);
    const QString text = capture.Text();
    QVERIFY2(text.contains(said), qPrintable(text));
    QVERIFY(victim.Intact());
    return;
  }
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  QProcessEnvironment e = Environment(m_driveC, m_state, m_config);
  QStringList arguments{"--batch", "--port", sim.LinkPath(), "--dry-run"};
  const QString stateFolder = m_state + QStringLiteral("/htflash");
  QString report = m_root->filePath(QStringLiteral("report.csv"));
  if (file == QLatin1String("report")) {
    if (kind == QLatin1String("fifo")) {
      QVERIFY(::mkfifo(QFile::encodeName(report).constData(), 0600) == 0);
    } else if (kind == QLatin1String("/dev/full")) {
      report = kind;
    } else if (kind == QLatin1String("folder")) {
      report = victim.Path();
    } else if (kind == QLatin1String("missing")) {
      report = m_root->filePath(QStringLiteral("no-such-folder/report.csv"));
    } else if (kind == QLatin1String("huge")) {
      QFile huge(report);
      QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(257) * 1024 * 1024));
    } else if (kind == QLatin1String("link")) {
      // Planted in a folder others may write to, it would send the lines to its target.
      QVERIFY(QFile::link(victim.File(QStringLiteral("a")), report));
    } else if (kind == QLatin1String("foreign")) {
      if (::geteuid() != 0) QSKIP("giving a file to another user needs root");
      // Writable by everyone, as a file left in a shared folder can be: still not ours.
      report = victim.File(QStringLiteral("a"));
      QVERIFY(::chown(QFile::encodeName(report).constData(), OtherUser, OtherUser) == 0 &&
              ::chmod(QFile::encodeName(report).constData(), 0666) == 0);
    }
    arguments << "--report" << report;
  } else if (file == QLatin1String("default report")) {
    report = stateFolder + QStringLiteral("/depot-report.csv");
    if (kind == QLatin1String("plain")) {
      QVERIFY(QDir().mkpath(stateFolder) && Write(report, {}) &&
              ::chmod(QFile::encodeName(report).constData(), 0644) == 0);
    } else if (kind == QLatin1String("link")) {
      QVERIFY(QDir().mkpath(stateFolder) &&
              QFile::link(victim.File(QStringLiteral("a")),
                          stateFolder + QStringLiteral("/depot-report.csv")));
    } else {
      QVERIFY(QFile::link(victim.Path(), stateFolder));
    }
  } else {
    QVERIFY(
        ::mkfifo(QFile::encodeName(m_config + QStringLiteral("/htflash/ports.conf")).constData(),
                 0600) == 0);
    if (file == QLatin1String("settings")) {
      // Ports named on the command line leave the settings file unread: depot mode reads it
      // for the ports it chooses itself (COM2 to COM4 none, whatever this machine has).
      arguments = QStringList{"--batch", "--dry-run"};
      e.insert(QStringLiteral("HTFLASH_COM1"), sim.LinkPath());
      for (const char* com : {"HTFLASH_COM2", "HTFLASH_COM3", "HTFLASH_COM4"})
        e.insert(QLatin1String(com), QStringLiteral("none"));
    }
    if (file == QLatin1String("window settings")) {
      // The window's detection ends; a stop signal then ends the program.
      e.insert(QStringLiteral("HTFLASH_COM1"), sim.LinkPath());
      QProcess window;
      window.setProcessEnvironment(e);
      window.start(Bin(QStringLiteral("htflash")), {});
      QVERIFY(window.waitForStarted(5000));
      QByteArray err;
      QVERIFY2(QTest::qWaitFor(
                   [&] {
                     err += window.readAllStandardError();
                     return err.contains("Press the FLASH! button");
                   },
                   RunBoundMs),
               err.constData());
      ::kill(pid_t(window.processId()), SIGTERM);
      QVERIFY(window.waitForFinished(QuickBoundMs));
      err += window.readAllStandardError();
      QVERIFY2(err.contains(said.toUtf8()), err.constData());
      QCOMPARE(window.exitStatus(), QProcess::CrashExit);
      QVERIFY(victim.Intact());
      return;
    }
  }
  const TRun run = RunBounded(Bin(QStringLiteral("htflash")), arguments, e, RunBoundMs);
  QVERIFY2(run.ended, qPrintable(run.err));
  QCOMPARE(run.status, QProcess::NormalExit);
  QVERIFY2(run.code == exitCode, qPrintable(run.err));
  QVERIFY2(run.err.contains(said), qPrintable(run.err));
  // Every port ended ready: only the report decides the status.
  QVERIFY2(run.err.contains(QStringLiteral("result: ready")), qPrintable(run.err));
  QVERIFY(victim.Intact());
  if (kind == QLatin1String("plain")) {
    QVERIFY(Read(report).startsWith("time,port,device,"));
    struct stat info {};
    QVERIFY(::stat(QFile::encodeName(report).constData(), &info) == 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
  } else if (file == QLatin1String("report") && kind != QLatin1String("fifo") &&
             kind != QLatin1String("huge") && kind != QLatin1String("link") &&
             kind != QLatin1String("foreign")) {
    QVERIFY(!QFileInfo(report).isFile() || QFileInfo(report).size() == 0);
  }
  if (file == QLatin1String("settings")) {
    // The depot's run and its port's process each said so once.
    QVERIFY(run.err.count(said) >= 1);
  }
}

void TestHostileFiles::outside_names_mean_what_the_port_opens_data() {
  QTest::addColumn<QString>("name");
  QTest::newRow("a port's path with a line break") << "line break";
  QTest::newRow("two ports that differ only by case") << "case";
  QTest::newRow("a device name relative to /dev") << "relative";
  QTest::newRow("a settings file over 64 KiB, cut inside a device name") << "long settings";
}

void TestHostileFiles::outside_names_mean_what_the_port_opens() {
  QFETCH(QString, name);
  const QProcessEnvironment e = Environment(m_driveC, m_state, m_config);
  if (name == QLatin1String("line break")) {
    const TRun run = RunBounded(
        Bin(QStringLiteral("htflash")),
        {"--batch", "--port", QStringLiteral("/nonexistent\nCOM9: result: verified (0.0 s)")}, e,
        RunBoundMs);
    QVERIFY2(run.ended && run.code == 1, qPrintable(run.err));
    for (const QString& line : run.err.split('\n'))
      QVERIFY2(!line.startsWith(QStringLiteral("COM9")), qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("/nonexistent\\nCOM9: result: verified")),
             qPrintable(run.err));
    // The support log's lines each start with their time.
    const QStringList logs = QDir(m_state + QStringLiteral("/htflash"))
                                 .entryList({QStringLiteral("htflash-*.log")}, QDir::Files);
    QCOMPARE(logs.size(), 1);
    const QByteArray log = Read(m_state + QStringLiteral("/htflash/") + logs.front());
    QVERIFY(log.contains("COM9"));
    for (const QByteArray& line : log.split('\n'))
      QVERIFY2(line.isEmpty() || (line[0] >= '0' && line[0] <= '9'), line.constData());
  } else if (name == QLatin1String("case")) {
    TSimProcess lower;
    TSimProcess upper;
    QVERIFY(lower.Start() && upper.Start());
    const QString folder = m_root->filePath(QStringLiteral("ports"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::link(lower.LinkPath(), folder + QStringLiteral("/m1")));
    QVERIFY(QFile::link(upper.LinkPath(), folder + QStringLiteral("/M1")));
    const TRun run = RunBounded(
        Bin(QStringLiteral("htflash")),
        {"--batch", "--port", folder + QStringLiteral("/m1"), "--port",
         folder + QStringLiteral("/M1"), "--port", "COM1", "--port", "com1", "--dry-run"},
        e, RunBoundMs);
    QVERIFY2(run.ended, qPrintable(run.err));
    QVERIFY2(run.err.count(QStringLiteral(": result: ready")) == 2, qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("depot run of 3 port(s)")), qPrintable(run.err));
  } else if (name == QLatin1String("relative")) {
    TSimProcess sim;
    QVERIFY(sim.Start());
    const QString node = QFileInfo(sim.LinkPath()).canonicalFilePath();
    QVERIFY(node.startsWith(QLatin1String("/dev/pts/")));
    const QString relative = node.mid(5);
    QCOMPARE(PortDevicePath(relative), node);
    // Read from elsewhere than /dev: the name still means the device under /dev.
    const TPortIdentity identity = ReadPortIdentity(ParseLine(relative));
    QCOMPARE(identity.Device, node);
    QCOMPARE(identity.KernelName, relative);
    QCOMPARE(identity.Key(), QStringLiteral("device ") + node);
  } else {
    TSimProcess sim;
    QVERIFY(sim.Start());
    // Comment lines up to just before 64 KiB, then COM1's line, so that a cut at 64 KiB would
    // leave the simulator's own path of a longer name that is not there.
    const QByteArray kept = "COM1 = " + QFile::encodeName(sim.LinkPath());
    const qsizetype fill = 64 * 1024 - kept.size();
    QByteArray text;
    while (text.size() < fill - 100) text += "# a comment line of the settings file\n";
    text += QByteArray(fill - text.size() - 1, '#') + '\n';
    text += kept + "-elsewhere\n";
    QVERIFY(text.left(64 * 1024).endsWith(QFile::encodeName(sim.LinkPath())));
    QVERIFY(Write(m_config + QStringLiteral("/htflash/ports.conf"), text));
    qunsetenv("HTFLASH_COM1");
    const TPortChoice choice = ChooseComPortsNow();
    QVERIFY(choice.coms[0].source != TPortSource::Settings);
    QVERIFY2(choice.settingsProblems.join('\n').contains(QStringLiteral("is larger than 64 KiB")),
             qPrintable(choice.settingsProblems.join('\n')));
  }
}

void TestHostileFiles::support_log_keeps_the_newest_runs_by_time() {
  const QString logs = TSupportLog::DefaultDirectory();
  QVERIFY(QDir().mkpath(logs));
  // Runs named and dated by a clock set decades ahead, and the runs since, named and dated
  // correctly.
  const auto stamp = [&](const QString& path, qint64 secondsAgo) {
    const QDateTime at = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
    QFile file(path);
    return file.open(QIODevice::ReadWrite) &&
           file.setFileTime(at, QFileDevice::FileModificationTime);
  };
  for (int i = 0; i < TSupportLog::KeptRuns; ++i) {
    const QString wrong =
        QStringLiteral("%1/htflash-2099%2.000Z-1.log").arg(logs).arg(i, 10, 10, QLatin1Char('0'));
    QVERIFY(Write(wrong, "clock wrong\n"));
    QVERIFY(stamp(wrong, -qint64(70) * 365 * 24 * 3600 + i));
  }
  QStringList newest;
  for (int i = 0; i < 10; ++i) {
    newest << QStringLiteral("%1/htflash-2020%2.000Z-1.log")
                  .arg(logs)
                  .arg(i, 10, 10, QLatin1Char('0'));
    QVERIFY(Write(newest.last(), "this week\n"));
    QVERIFY(stamp(newest.last(), 100 - i));
  }
  {
    TStderrCapture quiet;
    TSupportLog log(logs);
    QVERIFY(log.IsOpen());
  }
  for (const QString& kept : newest) QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
  QCOMPARE(QDir(logs).entryList(QDir::Files).size(), TSupportLog::KeptRuns);
}

void TestHostileFiles::folders_are_made_only_inside_the_users_own() {
  if (::geteuid() != 0) QSKIP("needs a folder of another user: run as root");
  // Run as root with another user's HOME (sudo without -H): nothing is made in that home.
  const QString home = m_root->filePath(QStringLiteral("home"));
  QVERIFY(QDir().mkpath(home) && ::chown(QFile::encodeName(home).constData(), 65534, 65534) == 0);
  const QByteArray savedHome = qgetenv("HOME");
  qputenv("HOME", home.toLocal8Bit());
  qunsetenv("XDG_STATE_HOME");
  qunsetenv("HTFLASH_DRIVE_C");
  qunsetenv("XDG_RUNTIME_DIR");
  TStderrCapture capture;
  {
    TSupportLog log(TSupportLog::DefaultDirectory());
    QVERIFY(!log.IsOpen());
    QString path;
    QString why;
    QCOMPARE(OpenDriveCRoot(path, why), -1);
  }
  const QString text = capture.Text();
  qputenv("HOME", savedHome);
  QVERIFY2(QDir(home).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty(),
           qPrintable(text));
  QVERIFY2(
      text.contains(QStringLiteral("belongs to another user than the one this program runs as")),
      qPrintable(text));
}

// A disk that fills in the middle of a line (here a file size limit the run may not pass): the
// line written in part is cut back, so the report holds whole lines and the next run's first
// line starts a line of its own.
void TestHostileFiles::report_write_that_fails_keeps_whole_lines() {
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  const QProcessEnvironment e = Environment(m_driveC, m_state, m_config);
  const QString report = m_root->filePath(QStringLiteral("report.csv"));
  const QStringList arguments{"--batch", "--port", sim.LinkPath(), "--dry-run", "--report", report};
  TRun run = RunBounded(Bin(QStringLiteral("htflash")), arguments, e, RunBoundMs);
  QVERIFY2(run.ended && run.code == 0, qPrintable(run.err));
  const QList<QByteArray> first = Read(report).split('\n');
  QCOMPARE(first.size(), 3);
  // A report of whole lines that ends 50 bytes short of the limit: the next line passes it.
  constexpr qint64 Limit = 4 * 1024 * 1024;
  QByteArray before = first[0] + '\n';
  before += QByteArray(Limit - 50 - before.size() - 1, 'x') + '\n';
  QVERIFY(first[1].size() > 50 && Write(report, before));

  QProcess limited;
  limited.setProcessEnvironment(e);
  limited.setChildProcessModifier([] {
    const rlimit limit{rlim_t(Limit), rlim_t(Limit)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN);
  });
  limited.start(Bin(QStringLiteral("htflash")), arguments);
  QVERIFY(limited.waitForFinished(RunBoundMs));
  const QString err = QString::fromUtf8(limited.readAllStandardError());
  QCOMPARE(limited.exitCode(), 1);
  QVERIFY2(err.contains(QStringLiteral("cannot be written: File too large")), qPrintable(err));
  QVERIFY(Read(report) == before);

  run = RunBounded(Bin(QStringLiteral("htflash")), arguments, e, RunBoundMs);
  QVERIFY2(run.ended && run.code == 0, qPrintable(run.err));
  const QByteArray after = Read(report);
  QVERIFY(after.startsWith(before));
  const QByteArray added = after.mid(before.size());
  QCOMPARE(added.count('\n'), 1);
  QCOMPARE(added.count(','), first[1].count(','));
}

// Two depot runs that end together append to one new report: one of them writes the header,
// each its own lines, none between the other's. The test holds the report as a third run
// would, so both wait, then both write.
void TestHostileFiles::runs_ending_together_write_the_header_once() {
  const QString report = m_root->filePath(QStringLiteral("report.csv"));
  QVERIFY(Write(report, {}));
  QFile held(report);
  QVERIFY(held.open(QIODevice::ReadOnly) && ::flock(held.handle(), LOCK_EX) == 0);
  std::array<TSimProcess, 2> sims;
  std::array<QProcess, 2> runs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    QVERIFY2(sims[i].Start(), qPrintable(sims[i].ErrorText()));
    runs[i].setProcessEnvironment(Environment(m_driveC, m_state, m_config));
    runs[i].start(Bin(QStringLiteral("htflash")),
                  {"--batch", "--port", sims[i].LinkPath(), "--dry-run", "--report", report});
  }
  std::array<QByteArray, 2> err;
  const auto waiting = [&] {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      err[i] += runs[i].readAllStandardError();
      if (!err[i].contains("waiting for another run to finish its lines in the report"))
        return false;
    }
    return true;
  };
  QVERIFY2(QTest::qWaitFor(waiting, RunBoundMs), (err[0] + err[1]).constData());
  QVERIFY(Read(report).isEmpty());
  held.close();
  for (QProcess& run : runs) {
    QVERIFY(run.waitForFinished(QuickBoundMs));
    QCOMPARE(run.exitCode(), 0);
  }
  const QList<QByteArray> lines = Read(report).split('\n');
  QCOMPARE(lines.size(), 4);
  QVERIFY(lines[0].startsWith("time,port,device,"));
  QVERIFY(!lines[1].startsWith("time,") && !lines[2].startsWith("time,"));
  QVERIFY(lines[3].isEmpty());
}

QTEST_GUILESS_MAIN(TestHostileFiles)
#include "tst_hostile_files.moc"
