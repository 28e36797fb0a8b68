// The scripts that install wait while another package operation (a desktop's automatic
// updates) holds the package manager's locks, and go on once it lets go. apt runs on a private
// tree here: the machine's own package state is never touched.

#include <fcntl.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QtTest>

namespace {

// Holds a lock as apt and dpkg take theirs (a write lock over the whole file) until destroyed.
class THeldLock {
 public:
  explicit THeldLock(const QString& path)
      : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0640)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    m_held = m_fd >= 0 && ::fcntl(m_fd, F_SETLK, &lock) == 0;
  }
  ~THeldLock() { Release(); }
  THeldLock(const THeldLock&) = delete;
  THeldLock& operator=(const THeldLock&) = delete;

  bool Held() const { return m_held; }
  void Release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
  bool m_held = false;
};

}  // namespace

class PackageLocksTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    if (QStandardPaths::findExecutable(QStringLiteral("apt-get")).isEmpty())
      QSKIP("no apt-get on this machine");
    QVERIFY(m_tree.isValid());
    for (const char* dir : {"etc/apt/apt.conf.d", "etc/apt/sources.list.d", "etc/apt/preferences.d",
                            "var/lib/apt/lists/partial", "var/cache/apt/archives/partial",
                            "var/lib/dpkg", "var/log/apt"})
      QVERIFY(QDir(m_tree.path()).mkpath(QString::fromLatin1(dir)));
    for (const char* file : {"etc/apt/sources.list", "var/lib/dpkg/status"}) {
      QFile empty(m_tree.filePath(QString::fromLatin1(file)));
      QVERIFY(empty.open(QIODevice::WriteOnly));
    }
  }

  void install_waits_for_a_held_lock_data() {
    QTest::addColumn<QString>("lock");
    QTest::addColumn<QString>("command");
    QTest::newRow("package lists, update") << "var/lib/apt/lists/lock"
                                           << "ht_apt_update";
    QTest::newRow("dpkg, install") << "var/lib/dpkg/lock-frontend"
                                   << "\"${HT_APT_GET[@]}\" install -y";
  }

  // While the lock is held the script is still waiting, not failed; once it is free the
  // script ends well.
  void install_waits_for_a_held_lock() {
    QFETCH(QString, lock);
    QFETCH(QString, command);
    THeldLock held(m_tree.filePath(lock));
    QVERIFY(held.Held());

    const QString packages =
        QDir(qEnvironmentVariable("HTFLASH_SOURCE_DIR")).filePath("scripts/packages.sh");
    QProcess script;
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"),
                 {QStringLiteral("-c"),
                  QStringLiteral("set -e; source \"$1\"; HT_APT_GET+=(-o \"Dir=$2\" -o "
                                 "\"Dir::State::status=$2/var/lib/dpkg/status\"); ") +
                      command,
                  QStringLiteral("bash"), packages, m_tree.path()});
    QVERIFY(script.waitForStarted());
    QTest::qWait(1500);
    QVERIFY2(script.state() == QProcess::Running,
             qPrintable("gave up while the lock was held: " + script.readAll()));
    held.Release();
    QVERIFY(script.waitForFinished(60'000));
    QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0,
             qPrintable(script.readAll()));
  }

 private:
  QTemporaryDir m_tree;
};

QTEST_GUILESS_MAIN(PackageLocksTest)
#include "tst_package_locks.moc"
