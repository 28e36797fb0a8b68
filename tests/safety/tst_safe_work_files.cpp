// Every file the utility creates, and the directory the drive C: work files go to, must not
// let a symbolic link (or another user) redirect what is written: a link planted at a file's
// name makes the operation fail with an I/O error naming the file, and the file the link
// points to stays as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <optional>

#include "WarningSoundFile.h"
#include "messages/Errors.h"
#include "payload/Extraction.h"
#include "payload/LZ.h"
#include "payload/PayloadHost.h"
#include "payload/Trailer.h"
#include "payload/WorkFiles.h"

namespace {

// Puts a link, a named pipe or an unfit directory where the payload code is about to create a
// file, runs the real extraction or compression call, and expects EInOutError with everything
// behind the planted name untouched. Before each row, init builds a temporary directory, a drive
// directory named by HTFLASH_DRIVE_C, and a program file whose payload lengths the tests pass on
// to the extraction calls. Tests of other drives change the environment before the first work file
// is asked for, and cleanup puts it back. Environment, umask and current directory belong to the
// whole process, so the tests must run one after another.
constexpr uid_t OtherUser = 65534;
const QByteArray VictimText = "the file a link points to\n";

// Keeps the log lines in order, so a test can compare the whole log and notice a line too many as
// well as a missing one.
class TRecordingHost : public TPayloadHost {
 public:
  void LogEvent(const QString& text) override { Log << text; }
  void SetModelHeading(const QString&) override {}
  QStringList Log;
};

// The span is a view, not a copy: the byte array must outlive every use of it.
std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

// Name and version in the header are fixed because default_drive_is_made_private packs the same
// HEX text again and expects exactly the bytes that were put in the program file.
QByteArray Stream(const QByteArray& hex) {
  TLZHeader header;
  header.FileName = "IMAGE.HEX";
  header.Version = "0";
  return LZCompressBytes(Bytes(hex), header);
}

// A failed check marks the test as failed but returns only from this helper; the caller goes on.
void Write(const QString& path, const QByteArray& data) {
  QFile file(path);
  QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
  QCOMPARE(file.write(data), data.size());
}

// A file that cannot be opened reads as empty, so comparing the result with a non-empty text also
// proves that the file is there.
QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// lstat looks at the name itself. stat would follow the link and report its target, or fail for a
// link to nothing.
bool IsLink(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Does not follow links either. The structure starts zeroed and the result of lstat is not looked
// at, so a missing path gives mode 0, which is neither a directory nor a pipe.
struct stat Status(const QString& path) {
  struct stat st {};
  ::lstat(QFile::encodeName(path).constData(), &st);
  return st;
}

// Restores one environment variable when the test ends.
class TEnvironmentGuard {
 public:
  // Reads the variable at construction, so a guard must be made before the test changes that
  // variable. m_had tells an unset variable from one that is set but empty, which the value alone
  // would blur.
  explicit TEnvironmentGuard(const char* name)
      : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_value(qgetenv(name)) {}
  ~TEnvironmentGuard() {
    if (m_had)
      qputenv(m_name, m_value);
    else
      qunsetenv(m_name);
  }
  // A copy would restore the variable a second time, perhaps after someone else had changed it.
  TEnvironmentGuard(const TEnvironmentGuard&) = delete;
  TEnvironmentGuard& operator=(const TEnvironmentGuard&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* m_name;
  bool m_had;
  QByteArray m_value;
};

}  // namespace

class SafeWorkFilesTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before every data row, so no row sees files or variables left by another.
  void init() {
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    m_cwd = m_dir->filePath("cwd");
    m_drive = m_dir->filePath("drive");
    QVERIFY(QDir().mkpath(m_cwd));
    QVERIFY(QDir().mkpath(m_drive));
    QVERIFY(QDir::setCurrent(m_cwd));
    // The guards come before the first qputenv; made later, they would save and restore the test's
    // own value.
    m_driveGuard.emplace("HTFLASH_DRIVE_C");
    m_runtimeGuard.emplace("XDG_RUNTIME_DIR");
    m_homeGuard.emplace("HOME");
    qputenv("HTFLASH_DRIVE_C", QFile::encodeName(m_drive));
    MakeProgram();
  }

  // Leaves the temporary directory first, since m_dir.reset() deletes the tree that holds the
  // current directory.
  void cleanup() {
    QDir::setCurrent(QDir::tempPath());
    m_driveGuard.reset();
    m_runtimeGuard.reset();
    m_homeGuard.reset();
    m_dir.reset();
  }

  // Crosses eight operations with three planted things, 24 rows in all. The operation strings must
  // match the comparisons in the test letter for letter, since they choose the branch there.
  void link_at_created_file_is_not_followed_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("planted");
    for (const char* operation :
         {"trailer copy", "sound file", "boot image", "main image", "boot HEX file",
          "main HEX file", "expander output", "compressor output"}) {
      for (const char* planted : {"link to a file", "link to nothing", "named pipe"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(operation, planted)))
            << QString::fromLatin1(operation) << QString::fromLatin1(planted);
      }
    }
  }

  // Each branch only works out the name and stores the creating call; the link or pipe is planted
  // between the two. That order makes the planted name exist before the code under test reaches
  // it.
  void link_at_created_file_is_not_followed() {
    QFETCH(QString, operation);
    QFETCH(QString, planted);
    const bool dangling = planted == "link to nothing";
    const bool pipe = planted == "named pipe";
    const QString victim = m_dir->filePath("victim.txt");
    if (!dangling && !pipe) {
      Write(victim, VictimText);
      // A known mode, whatever the umask, gives the later comparison a fixed starting point.
      QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0644) == 0);
    }
    // For a dangling link or a pipe there is no victim and this stays all zero; those rows return
    // or branch off before it is used.
    const struct stat before = Status(victim);

    TPayloadSource source{m_program, m_bootLength, m_mainLength, true};
    TCheckedRelease release;
    TImageWork work;
    TRecordingHost host;
    const QString streamFile = m_dir->filePath("image.lz");
    const QString plainFile = m_dir->filePath("image.hex");
    Write(streamFile, Stream(m_mainHex));
    Write(plainFile, m_mainHex);

    // Where the link goes and what then creates a file of that name.
    QString name;
    // The stored calls capture local variables by reference, so they may run only inside this
    // function.
    std::function<void()> create;
    if (operation == "trailer copy") {
      name = WorkFilePath(TrailerCopyFile);
      create = [&] {
        TTrailerBuffer buffer{};
        ReadPayloadTrailer(m_program, buffer);
      };
    } else if (operation == "sound file") {
      name = WorkFilePath(SoundFile);
      create = [&] { ExtractSound(source, host); };
    } else if (operation == "boot image") {
      name = WorkFilePath(BootPackedName);
      create = [&] { ExtractBootImage(source, release, work, host); };
    } else if (operation == "main image") {
      name = WorkFilePath(MainPackedName);
      create = [&] { ExtractMainImage(source, release, work, host); };
    } else if (operation == "boot HEX file") {
      // Expanding needs the packed file and the names that extraction puts in work, so this step
      // runs for real before anything is planted. Only the HEX file's name is then blocked.
      QVERIFY(ExtractBootImage(source, release, work, host));
      name = work.HexWorkFile;
      create = [&] { ExpandBootImage(release, work, host); };
    } else if (operation == "main HEX file") {
      QVERIFY(ExtractMainImage(source, release, work, host));
      name = work.HexWorkFile;
      create = [&] { ExpandMainImage(release, work, host); };
    } else if (operation == "expander output") {
      name = m_dir->filePath("expanded.hex");
      create = [&] { LZObj(streamFile, name).Decompress(); };
    } else if (operation == "compressor output") {
      name = m_dir->filePath("compressed.lz");
      create = [&] { LZObj(plainFile, name).Compress(); };
    }
    if (pipe) {
      // A pipe nobody reads would block a plain create for ever.
      QVERIFY(::mkfifo(QFile::encodeName(name).constData(), 0600) == 0);
    } else {
      // The target comes first, the new link second. Linking fails if the name already exists, so
      // this also shows that the preparation had not created the file yet.
      QVERIFY(QFile::link(victim, name));
    }

    // A normal return reaches QFAIL, which leaves the test. An exception of another type is not
    // caught here and fails the row too.
    try {
      create();
      QFAIL("the file was created through the link");
    } catch (const EInOutError& error) {
      // Only the last part of the path is looked for, so the message may give the directory in any
      // form.
      QVERIFY2(QString::fromLocal8Bit(error.what()).contains(QFileInfo(name).fileName()),
               error.what());
    }
    if (pipe) {
      QVERIFY2(S_ISFIFO(Status(name).st_mode), "the pipe stays where it was");
      return;
    }
    QVERIFY2(IsLink(name), "the link itself stays where it was");
    if (dangling) {
      // The victim's own path is checked, not the link: a create that followed the link would have
      // made this file.
      QVERIFY2(!QFileInfo::exists(victim), "nothing was created where the link points");
    } else {
      QCOMPARE(Read(victim), VictimText);
      const struct stat after = Status(victim);
      // Equal content alone would miss a file that was truncated and rewritten with the same
      // bytes, or whose mode was changed. Reading it just above can alter the access time only,
      // which is not compared.
      QCOMPARE(after.st_mode, before.st_mode);
      QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
  }

  // The private directory that stands in for drive C: when none is named.
  void default_drive_is_made_private_data() {
    QTest::addColumn<QByteArray>("runtime");
    QTest::addColumn<QString>("expected");
    // QByteArray() is null and QByteArray("") is empty but not null; UseDefaultDrive turns the
    // first into an unset variable and the second into an empty one.
    QTest::newRow("runtime directory") << QByteArray("run") << "run/htflash";
    QTest::newRow("no runtime directory: cache in home") << QByteArray() << "home/.cache/htflash";
    QTest::newRow("empty runtime variable: cache in home")
        << QByteArray("") << "home/.cache/htflash";
  }

  void default_drive_is_made_private() {
    QFETCH(QByteArray, runtime);
    QFETCH(QString, expected);
    UseDefaultDrive(runtime);
    // Even a process that lets everyone read its new files gets a directory of its own.
    const mode_t oldMask = ::umask(0);
    TRecordingHost host;
    TCheckedRelease release;
    TImageWork work;
    // With umask 0 nothing is masked off, so a directory requested with mode 0777 would really get
    // 0777. The 0700 checked below must therefore come from the code that makes it.
    ExtractMainImage({m_program, m_bootLength, m_mainLength, false}, release, work, host);
    ::umask(oldMask);

    const QString root = m_dir->filePath(expected);
    QCOMPARE(work.PackedWorkFile, root + "/~1~Z~6~1.$$$");
    QCOMPARE(Read(work.PackedWorkFile), Stream(m_mainHex));
    const struct stat st = Status(root);
    QVERIFY(S_ISDIR(st.st_mode));
    // The mask 07777 includes the set-id and sticky bits, so none of those may be set either.
    QCOMPARE(int(st.st_mode & 07777), 0700);
    QCOMPARE(st.st_uid, ::geteuid());
    // A second start uses the directory it made.
    QCOMPARE(WorkFilePath(MainHexName), root + "/~1~Z~6~2.$$$");
  }

  void unsafe_drive_is_refused_data() {
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QString>("kind");
    // A piece of the expected error text; it shows that the drive was refused for this cause and
    // not for another.
    QTest::addColumn<QString>("reason");
    QTest::newRow("named drive is a link") << "named"
                                           << "link"
                                           << "symbolic link";
    QTest::newRow("runtime drive is a link") << "runtime"
                                             << "link"
                                             << "symbolic link";
    QTest::newRow("home drive is a link") << "home"
                                          << "link"
                                          << "symbolic link";
    QTest::newRow("named drive is another user's") << "named"
                                                   << "foreign"
                                                   << "another user";
    QTest::newRow("runtime drive is another user's") << "runtime"
                                                     << "foreign"
                                                     << "another user";
    QTest::newRow("home drive is another user's") << "home"
                                                  << "foreign"
                                                  << "another user";
    QTest::newRow("named drive is a file") << "named"
                                           << "file"
                                           << "not a directory";
    QTest::newRow("named drive writable by its group") << "named"
                                                       << "group"
                                                       << "writable by its group or by others "
                                                          "(mode 0770)";
    // The sticky bit stops others from deleting files but not from adding them, so mode 1777 is
    // refused like 0770.
    QTest::newRow("named drive writable by all, sticky") << "named"
                                                         << "shared"
                                                         << "writable by its group or by others "
                                                            "(mode 1777)";
  }

  // Builds a drive of the given kind with a file already behind it, then checks three things:
  // extraction is refused, creating another work file is refused, and RemoveWorkFiles leaves the
  // old file alone.
  void unsafe_drive_is_refused() {
    QFETCH(QString, drive);
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    if (kind == "foreign" && ::geteuid() != 0)
      QSKIP("giving a directory to another user needs root");

    QString root;
    if (drive == "named") {
      root = m_dir->filePath("named-drive");
      qputenv("HTFLASH_DRIVE_C", QFile::encodeName(root));
    } else {
      UseDefaultDrive(drive == "runtime" ? QByteArray("run") : QByteArray());
      root = m_dir->filePath(drive == "runtime" ? "run/htflash" : "home/.cache/htflash");
      // Makes only the parent, so the last name is still free for the link, file or renamed
      // directory that follows.
      QVERIFY(QDir().mkpath(QFileInfo(root).path()));
    }
    // What lies behind the refused name: another directory with a work file in it.
    const QString elsewhere = m_dir->filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    // This is the name WorkFilePath gives for MainHexName, so a cleanup that went by name through
    // the refused directory would delete it.
    const QString leftover = elsewhere + "/~1~Z~6~2.$$$";
    Write(leftover, VictimText);
    if (kind == "link") {
      QVERIFY(QFile::link(elsewhere, root));
    } else if (kind == "foreign") {
      // The directory is moved, not linked, so the refusal can come only from its owner; the
      // leftover file moves with it.
      QVERIFY(QDir().rename(elsewhere, root));
      QVERIFY(::chown(QFile::encodeName(root).constData(), OtherUser, OtherUser) == 0);
    } else if (kind == "group" || kind == "shared") {
      QVERIFY(QDir().rename(elsewhere, root));
      // chmod is not subject to the umask, so the group and other write bits are certain to be
      // set.
      QVERIFY(::chmod(QFile::encodeName(root).constData(), kind == "group" ? 0770 : 01777) == 0);
    } else {
      Write(root, VictimText);
    }
    // After a rename the leftover lies in root itself; for a link it is still in elsewhere.
    const bool movedThere = kind == "foreign" || kind == "group" || kind == "shared";
    const QString behind = movedThere ? root : elsewhere;

    TRecordingHost host;
    TCheckedRelease release;
    TImageWork work;
    try {
      ExtractMainImage({m_program, m_bootLength, m_mainLength, false}, release, work, host);
      QFAIL("the work file was written into a refused directory");
    } catch (const EInOutError& error) {
      const QString text = QString::fromLocal8Bit(error.what());
      QVERIFY2(text.contains(root) && text.contains(reason), error.what());
    }
    // The program file was opened and its release checked first; the directory is refused
    // only when the first work file is created in it.
    QCOMPARE(host.Log, QStringList{"Flash data integrity check passed..  (2)"});
    // The refusal holds for a later work file too, not only for the first one. Either of the two
    // nested calls may throw.
    QVERIFY_THROWS_EXCEPTION(EInOutError, CreateWorkFile(WorkFilePath(BootHexName)));
    RemoveWorkFiles();
    if (kind == "file") {
      QCOMPARE(Read(root), VictimText);
    } else {
      // The full listing catches both a file that was added and the leftover being removed.
      QCOMPARE(QDir(behind).entryList(QDir::Files), QStringList{"~1~Z~6~2.$$$"});
      QCOMPARE(Read(behind + "/~1~Z~6~2.$$$"), VictimText);
    }
    if (kind == "foreign") QCOMPARE(Status(root).st_uid, OtherUser);
  }

  // A program file that cannot be opened ends the flash on its own road, before any
  // directory is looked at.
  void unreadable_program_comes_before_a_refused_drive() {
    const QString root = m_dir->filePath("named-drive");
    QVERIFY(QFile::link(m_drive, root));
    qputenv("HTFLASH_DRIVE_C", QFile::encodeName(root));
    TRecordingHost host;
    TCheckedRelease release;
    TImageWork work;
    const bool passed = ExtractMainImage(
        {m_dir->filePath("gone"), m_bootLength, m_mainLength, false}, release, work, host);
    QCOMPARE(host.Log, QStringList{"Flash data integrity check failed.  Failure code  -1"});
    QVERIFY(!passed);
  }

 private:
  // HTFLASH_DRIVE_C unset; XDG_RUNTIME_DIR a fresh directory, empty, or unset (null).
  void UseDefaultDrive(const QByteArray& runtime) {
    qunsetenv("HTFLASH_DRIVE_C");
    if (runtime.isNull()) {
      qunsetenv("XDG_RUNTIME_DIR");
    } else if (runtime.isEmpty()) {
      qputenv("XDG_RUNTIME_DIR", QByteArray(""));
    } else {
      // Creates the runtime directory but not the htflash directory inside it, which is left to
      // the code under test or to the test itself.
      QVERIFY(QDir().mkpath(m_dir->filePath(QString::fromLatin1(runtime))));
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir->filePath(QString::fromLatin1(runtime))));
    }
    QVERIFY(QDir().mkpath(m_dir->filePath("home")));
    // HOME points into the temporary directory in every case, so the fallback never reaches the
    // real home of whoever runs the test.
    qputenv("HOME", QFile::encodeName(m_dir->filePath("home")));
  }

  // A program file with a payload: image, sound, both images, trailer.
  void MakeProgram() {
    // Intel HEX records, each ending in a checksum that brings the byte sum to zero modulo 256:
    // 04+00+00+00+01+02+03+04 is 0E, and 0E+F2 is 100. Edited data needs a new checksum.
    m_bootHex = ":0400000001020304F2\r\n:00000001FF\r\n";
    m_mainHex = ":080010004142434445464748C4\r\n:00000001FF\r\n";
    const QByteArray boot = Stream(m_bootHex);
    const QByteArray main = Stream(m_mainHex);
    // These are the lengths of the packed streams, not of the HEX text. The same two values go
    // into the trailer and into every payload source, so they must agree with what is written
    // below.
    m_bootLength = static_cast<std::int32_t>(boot.size());
    m_mainLength = static_cast<std::int32_t>(main.size());
    TTrailerFields fields;
    fields.BootLength = m_bootLength;
    fields.MainLength = m_mainLength;
    const TTrailerBuffer trailer = EncodeTrailer(fields);
    m_program = m_dir->filePath("program");
    // The test program itself stands for the executable image the release lies behind.
    Write(m_program, Read(QCoreApplication::applicationFilePath()) + TestWarningSound() + boot +
                         main +
                         QByteArray(reinterpret_cast<const char*>(trailer.data()), TrailerSize));
  }

  // Optional, so that init can build each anew for a row and cleanup can end them in a chosen
  // order: the guards first, the directory last.
  std::optional<QTemporaryDir> m_dir;
  std::optional<TEnvironmentGuard> m_driveGuard;
  std::optional<TEnvironmentGuard> m_runtimeGuard;
  std::optional<TEnvironmentGuard> m_homeGuard;
  QString m_cwd;
  QString m_drive;
  QString m_program;
  QByteArray m_bootHex;
  QByteArray m_mainHex;
  std::int32_t m_bootLength = 0;
  std::int32_t m_mainLength = 0;
};

// No GUI is needed, but an application object is: MakeProgram asks it for the path of the running
// test program.
QTEST_GUILESS_MAIN(SafeWorkFilesTest)
#include "tst_safe_work_files.moc"
