/*
 * Checks where the work files go, how they are created, made read-only and removed, and what their
 * errors say. Each test gets an empty current directory and an empty drive C: below one temporary
 * directory, and cleanup wipes both. Tests about the drive itself then change HTFLASH_DRIVE_C,
 * which init sets again for the next one. The last test works on file errors and briefly lowers a
 * limit of the whole process.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

#include "messages/Errors.h"
#include "payload/FileIo.h"
#include "payload/WorkFiles.h"

namespace {

const char* const AllNames[] = {SoundFile,   MainPackedName, SpareZName, SpareXName,
                                MainHexName, BootPackedName, BootHexName};

// The file gets some content, and with readOnly it loses its write permission for everyone. A
// failed QVERIFY ends just this helper; the test that called it runs on.
void Touch(const QString& path, bool readOnly) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write("left over");
  file.close();
  if (readOnly) QVERIFY(::chmod(QFile::encodeName(path).constData(), 0444) == 0);
}

// Permission bits without the file type, or -1 if nothing is there. lstat does not follow a link,
// so a link shows its own mode.
int Mode(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

}  // namespace

class WorkFilesTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    QVERIFY(m_dir.isValid());
    m_cwd = m_dir.filePath("cwd");
    m_drive = m_dir.filePath("drive");
    QVERIFY(QDir().mkpath(m_cwd));
    QVERIFY(QDir().mkpath(m_drive));
    QVERIFY(QDir::setCurrent(m_cwd));
    qputenv("HTFLASH_DRIVE_C", QFile::encodeName(m_drive));
  }

  void cleanup() {
    // Step out first, so that the process does not stand in a directory that is being deleted. The
    // directory is then made again because m_dir goes on using the same path.
    QDir::setCurrent(QDir::tempPath());
    QDir(m_dir.path()).removeRecursively();
    QDir().mkpath(m_dir.path());
  }

  // The names that would lie in the current directory go to drive C: too.
  void names_map_to_drive_c() {
    // The names are spelled out here so that a changed constant is noticed.
    QCOMPARE(WorkFilePath(BootPackedName), m_drive + "/~1~Z~6~Z.$$$");
    QCOMPARE(WorkFilePath(MainHexName), m_drive + "/~1~Z~6~2.$$$");
    QCOMPARE(WorkFilePath(SoundFile), m_drive + "/~W~T~F~9.WAV");
    QCOMPARE(WorkFilePath("~1~w~1~z.$$$"), m_drive + "/~1~w~1~z.$$$");
  }

  void finished_files_are_read_only() {
    const QString path = WorkFilePath(MainHexName);
    Touch(path, false);
    SetFinishedAttributes(path);
    QCOMPARE(Mode(path) & 0222, 0);
  }

  void leftovers_are_removed_read_only_ones_included() {
    for (const char* name : AllNames)
      Touch(WorkFilePath(name), name == MainHexName || name == SoundFile);
    // Removal must go by name; a sweep of the whole drive would take this file too.
    Touch(m_drive + "/keep.txt", false);
    RemoveWorkFiles();
    for (const char* name : AllNames) QVERIFY2(!QFile::exists(WorkFilePath(name)), name);
    QVERIFY(QFile::exists(m_drive + "/keep.txt"));
    // Nothing left, nothing to complain about.
    RemoveWorkFiles();
  }

  void missing_drive_is_silent() {
    qputenv("HTFLASH_DRIVE_C", QFile::encodeName(m_dir.filePath("no-such-drive")));
    // A sound of that name in the current directory is no work file of ours.
    Touch(SoundFile, true);
    // There is nothing to check but that no exception comes and, below, that the missing drive is
    // not created.
    RemoveWorkFiles();
    QVERIFY(QFile::exists(SoundFile));
    QVERIFY(!QFile::exists(m_dir.filePath("no-such-drive")));
    RemoveWorkFile(m_dir.filePath("no-such-drive/~1~Z~6~2.$$$"));
  }

  void default_drive_is_private_data() {
    QTest::addColumn<QByteArray>("runtime");
    QTest::addColumn<QString>("expected");
    QTest::newRow("runtime directory") << QByteArray("runtime") << "runtime/htflash";
    QTest::newRow("cache in home") << QByteArray() << "home/.cache/htflash";
  }

  void default_drive_is_private() {
    QFETCH(QByteArray, runtime);
    QFETCH(QString, expected);
    // Without the variable the drive falls back to the runtime directory or, if that is unset, to
    // the cache in the home directory.
    qunsetenv("HTFLASH_DRIVE_C");
    QVERIFY(QDir().mkpath(m_dir.filePath("runtime")));
    QVERIFY(QDir().mkpath(m_dir.filePath("home")));
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray oldHome = qgetenv("HOME");
    if (runtime.isEmpty())
      qunsetenv("XDG_RUNTIME_DIR");
    else
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.filePath(runtime)));
    qputenv("HOME", QFile::encodeName(m_dir.filePath("home")));
    const QString path = WorkFilePath(BootHexName);
    // Naming it creates nothing; the first work file creates the directory.
    const int modeBefore = Mode(m_dir.filePath(expected));
    CreateWorkFile(path).Close();
    // Put back before the comparisons, because a failed QCOMPARE leaves the function at once.
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
    qputenv("HOME", oldHome);
    QCOMPARE(path, m_dir.filePath(expected) + "/~1~Z~6~X.$$$");
    QCOMPARE(modeBefore, -1);
    // Exactly 0700: the owner alone has access.
    QCOMPARE(Mode(m_dir.filePath(expected)), 0700);
  }

  void linked_drive_is_refused() {
    const QString elsewhere = m_dir.filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    Touch(elsewhere + "/~1~Z~6~2.$$$", false);
    const QString link = m_dir.filePath("link");
    QVERIFY(QFile::link(elsewhere, link));
    qputenv("HTFLASH_DRIVE_C", QFile::encodeName(link));
    QVERIFY_THROWS_EXCEPTION(EInOutError, CreateWorkFile(WorkFilePath(MainHexName)));
    // Removal must not go through the link either: the file behind it has a work file's name and
    // has to survive.
    RemoveWorkFiles();
    QVERIFY(QFile::exists(elsewhere + "/~1~Z~6~2.$$$"));
  }

  void foreign_drive_is_refused() {
    if (::geteuid() != 0) QSKIP("giving a directory to another user needs root");
    QVERIFY(::chown(QFile::encodeName(m_drive).constData(), 65534, 65534) == 0);
    // Root could write to this directory whoever owns it, so the refusal has to come from a check
    // of the owner.
    QVERIFY_THROWS_EXCEPTION(EInOutError, CreateWorkFile(WorkFilePath(BootPackedName)));
  }

  // The error box shows the exception's text: it names the file and the system's reason.
  void io_error_names_file_and_reason_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("reason");
    QTest::newRow("created under a file") << "create"
                                          << "Not a directory";
    QTest::newRow("written past the size limit") << "write"
                                                 << "File too large";
  }

  void io_error_names_file_and_reason() {
    QFETCH(QString, failure);
    QFETCH(QString, reason);
    // /dev/null is no directory, so creating a file below it fails at once. The other row creates
    // its file normally and fails in WriteAll.
    const QString path =
        failure == "create" ? QString("/dev/null/~1~Z~6~2.$$$") : WorkFilePath(MainHexName);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Going over the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
      TFile file = TFile::Create(path);
      // Only the soft limit drops to 1024 bytes. The hard limit keeps its value, since an
      // unprivileged process could not raise it again.
      const struct rlimit small { 1024, saved.rlim_max };
      ::setrlimit(RLIMIT_FSIZE, &small);
      file.WriteAll(QByteArray(4096, 'x').constData(), 4096);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      QFAIL("no error raised");
    } catch (const EInOutError& e) {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      const QString text = QString::fromLocal8Bit(e.what());
      QVERIFY2(text.contains(path) && text.endsWith(": " + reason), e.what());
    }
  }

 private:
  QTemporaryDir m_dir;
  QString m_cwd;
  QString m_drive;
};

QTEST_GUILESS_MAIN(WorkFilesTest)
#include "tst_workfiles.moc"
