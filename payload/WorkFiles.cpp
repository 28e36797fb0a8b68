#include "payload/WorkFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "messages/Diagnostics.h"
#include "messages/Errors.h"
#include "payload/FileIo.h"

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

// The directory must be a real directory of this user: the work files hold what is flashed
// into the modem, and another user's directory (or a link to one) would let them change it.
void CheckDriveCDirectory(const QString& root, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) Refuse(root, QStringLiteral("a symbolic link"), ELOOP);
  if (!S_ISDIR(st.st_mode)) Refuse(root, QStringLiteral("not a directory"), ENOTDIR);
  if (st.st_uid != ::geteuid()) Refuse(root, QStringLiteral("owned by another user"), EPERM);
  // As a private key's directory: whoever may write into it may replace an image between its
  // check and its upload.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    Refuse(root,
           QStringLiteral("writable by its group or by others (mode %1)")
               .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')),
           EPERM);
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
    QDir().mkpath(QFileInfo(root).path());
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
      ThrowInOutError(QStringLiteral("Cannot create the work-file directory"), root, errno);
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
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(native.constData(), &st) != 0) return;
  // Normal attributes first; a link at the name is removed itself, its target left alone.
  if (S_ISREG(st.st_mode))
    ChangeFileMode(path, [](mode_t mode) { return static_cast<mode_t>(mode | S_IWUSR); });
  ::unlink(native.constData());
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
  for (const char* name : Names) RemoveWorkFile(JoinDriveC(*root, QString::fromLatin1(name)));
}
