#include "payload/WorkFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "messages/Diagnostics.h"
#include "messages/Errors.h"
#include "payload/FileIo.h"
#include "payload/Trailer.h"

namespace {

constexpr char DriveCPrefix[] = "c:\\";
constexpr char DriveCVariable[] = "HTFLASH_DRIVE_C";

QString Environment(const char* name) {
  return QString::fromLocal8Bit(qgetenv(name));
}

void Refuse(const QString& root, const QString& why, int code) {
  Diagnose(QStringLiteral("htflash: refusing the work-file directory %1: it is %2").arg(root, why));
  throw EInOutError(
      code,
      QStringLiteral("Refusing the work-file directory %1: it is %2").arg(root, why).toStdString());
}

// Why the directory with the status `st` is no place for work files; empty when it is one.
// It must be a real directory of this user: the work files hold what is flashed into the
// modem, and another user's directory (or a link to one) would let them change it.
std::pair<QString, int> DriveCFault(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return {QStringLiteral("a symbolic link"), ELOOP};
  if (!S_ISDIR(st.st_mode)) return {QStringLiteral("not a directory"), ENOTDIR};
  if (st.st_uid != ::geteuid()) return {QStringLiteral("owned by another user"), EPERM};
  // As a private key's directory: whoever may write into it may replace an image between its
  // check and its upload.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return {QStringLiteral("writable by its group or by others (mode %1)")
                .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')),
            EPERM};
  return {};
}

void CheckDriveCDirectory(const QString& root, const struct stat& st) {
  if (const auto [why, code] = DriveCFault(st); !why.isEmpty()) Refuse(root, why, code);
}

// Every name a file of the utility has in the drive C: directory: the work files and the
// trailer's copy. Nothing else there is removed.
bool IsWorkFileName(const QByteArray& name) {
  static const QList<QByteArray> names = [] {
    QList<QByteArray> all;
    for (const char* n : {SoundFile, BootPackedName, BootHexName, MainPackedName, MainHexName,
                          SpareZName, SpareXName, TrailerCopyFile}) {
      QByteArray name(n);
      if (name.startsWith(DriveCPrefix)) name.remove(0, int(sizeof DriveCPrefix) - 1);
      all << name;
    }
    return all;
  }();
  return names.contains(name);
}

// The directory at `path` opened without following a link at its name, when it is a place
// for work files; -1 otherwise.
int OpenDriveCDirectory(const QString& path) {
  const int fd =
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !DriveCFault(st).first.isEmpty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clears the attributes of the file `name` in `directory` (a plain file only, reached through
// no link) and removes the name.
void RemoveAt(int directory, const QByteArray& name) {
  struct stat at {};
  if (::fstatat(directory, name.constData(), &at, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(at.st_mode)) {
    // Not blocking, and never through a link: whatever took the name's place since is left
    // as it is, and only its name goes.
    const int fd =
        ::openat(directory, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == at.st_ino &&
          st.st_dev == at.st_dev)
        ::fchmod(fd, static_cast<mode_t>((st.st_mode & 07777) | S_IWUSR));
      ::close(fd);
    }
  }
  ::unlinkat(directory, name.constData(), 0);
}

// Where the root of drive C: lies; `own` tells the private default from a named directory.
QString DriveCName(bool* own = nullptr) {
  QString root = Environment(DriveCVariable);
  if (own) *own = root.isEmpty();
  if (root.isEmpty()) {
    const QString runtime = Environment("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
      root = runtime + "/htflash";
    } else {
      const QString home = Environment("HOME");
      if (home.isEmpty())
        ThrowInOutError(QStringLiteral("No directory for the work files:"),
                        QStringLiteral("neither HTFLASH_DRIVE_C, XDG_RUNTIME_DIR nor HOME is set"),
                        ENOENT);
      root = home + "/.cache/htflash";
    }
  }
  // A trailing "/" would make lstat follow a link at the name.
  return QDir::cleanPath(root);
}

// The root of drive C:, checked. Empty when the directory does not exist and `create` is
// false.
std::optional<QString> DriveCRoot(bool create) {
  bool own = false;
  const QString root = DriveCName(&own);
  const QByteArray native = QFile::encodeName(root);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT)
      ThrowInOutError(QStringLiteral("Cannot use the work-file directory"), root, error);
    if (!create) return std::nullopt;
    // A named drive C: that is missing stays missing: creating a work file there then fails.
    if (!own) return root;
    if (const QString why = MakePrivateDirectories(native); !why.isEmpty()) {
      const QString text =
          QStringLiteral("Cannot create the work-file directory %1: %2").arg(root, why);
      Diagnose(QStringLiteral("htflash: ") + text);
      throw EInOutError(EACCES, text.toStdString());
    }
    if (::lstat(native.constData(), &st) != 0)
      ThrowInOutError(QStringLiteral("Cannot use the work-file directory"), root, errno);
  }
  CheckDriveCDirectory(root, st);
  return root;
}

bool OnDriveC(const QString& name) {
  return name.startsWith(QLatin1String(DriveCPrefix), Qt::CaseInsensitive);
}

// Names on drive C: lose their prefix; the others, which would lie in the current directory,
// go to the same private directory.
QString JoinDriveC(const QString& root, const QString& name) {
  QString rest = OnDriveC(name) ? name.mid(int(sizeof DriveCPrefix) - 1) : name;
  rest.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return root + QLatin1Char('/') + rest;
}

}  // namespace

QString WorkFilePath(const QString& name) {
  return JoinDriveC(DriveCName(), name);
}

TFile CreateWorkFile(const QString& path) {
  const QString root = *DriveCRoot(true);
  // Only files directly in the checked directory are work files.
  if (QFileInfo(path).absolutePath() != QFileInfo(root).absoluteFilePath())
    ThrowInOutError(QStringLiteral("Cannot create file"), path, EINVAL);
  return TFile::Create(path);
}

void SetHiddenAttribute(const QString&) {
  // Linux has no hidden attribute; the work files stay in the private drive C: directory.
}

void SetFinishedAttributes(const QString& path) {
  SetHiddenAttribute(path);
  ChangeFileMode(path, [](mode_t mode) { return static_cast<mode_t>(mode & 07555); });
}

void RemoveWorkFile(const QString& path) {
  // Only a work file's name, only in a directory fit for work files, and relative to that
  // directory as it was checked: a link planted at a name, or in the directory's place, leads
  // the removal nowhere.
  const QFileInfo file(path);
  const QByteArray name = QFile::encodeName(file.fileName());
  if (!IsWorkFileName(name)) return;
  const int directory = OpenDriveCDirectory(QDir::cleanPath(file.path()));
  if (directory < 0) return;
  RemoveAt(directory, name);
  ::close(directory);
}

void RemoveWorkFiles() {
  static constexpr const char* Names[] = {SoundFile,   MainPackedName, SpareZName, SpareXName,
                                          MainHexName, BootPackedName, BootHexName};
  std::optional<QString> root;
  try {
    root = DriveCRoot(false);
  } catch (const EInOutError&) {
    return;  // the reason is on standard error; nothing there is ours to remove
  }
  if (!root) return;
  const int directory = OpenDriveCDirectory(*root);
  if (directory < 0) return;
  for (const char* name : Names)
    RemoveAt(directory,
             QFile::encodeName(QFileInfo(JoinDriveC(*root, QString::fromLatin1(name))).fileName()));
  ::close(directory);
}

int OpenDriveCRoot(QString& path, QString& why) {
  try {
    path = DriveCName();
    const QString root = *DriveCRoot(true);
    const int fd = OpenDriveCDirectory(root);
    if (fd < 0) {
      // Changed between its check and its opening.
      why = QStringLiteral("the work-file directory %1 cannot be used").arg(root);
      Diagnose(QStringLiteral("htflash: ") + why);
    }
    return fd;
  } catch (const EInOutError& e) {
    why = QString::fromStdString(e.what());
    return -1;
  }
}

void RemoveWorkFilesAt(int directory) {
  for (const char* name : {SoundFile, MainPackedName, SpareZName, SpareXName, MainHexName,
                           BootPackedName, BootHexName, TrailerCopyFile}) {
    RemoveAt(
        directory,
        QFile::encodeName(QFileInfo(JoinDriveC(QString(), QString::fromLatin1(name))).fileName()));
  }
}
