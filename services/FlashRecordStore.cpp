/*
 * Stores flash records as JSON files and reads them back with checks. The calls that take a port
 * number turn it into an identity and pass on to those that take an identity, which derive the
 * file name from the identity's key. Each of these opens the directory anew and names files
 * relative to that descriptor, so a path swapped in between cannot lead a later step into another
 * directory. Failures are said through Diagnose, not returned: Find then gives nothing, while
 * Write and Remove simply end.
 */
#include "services/FlashRecordStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <cerrno>
#include <utility>

#include "messages/Diagnostics.h"
#include "modem/PortChoice.h"
#include "payload/FileIo.h"
#include "services/SupportLog.h"

namespace {

constexpr char RecordKind[] = "htflash flash in progress";
// Version 2 keeps the boot loader's answer to ATI0; a record without it vouches for nothing.
constexpr int RecordVersion = 2;
constexpr char FilePrefix[] = "flash-";
constexpr char FileSuffix[] = ".json";
// Of the digest of the port's key; enough to keep the ports of one computer apart, and the
// record itself names its port in full.
constexpr int NameDigestLength = 16;
// A record is a few hundred bytes; anything far larger is not one of ours.
constexpr qint64 RecordLimit = 64 * 1024;

// Closes a descriptor when it goes out of scope.
class TFd {
 public:
  // Takes ownership of `fd`. A negative one is allowed, so the result of a failed open can be
  // passed straight in and tested with get().
  explicit TFd(int fd) : m_fd(fd) {}
  ~TFd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // Two owners would close the same number twice, and the second close could hit a descriptor
  // opened since.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// write() may take fewer bytes than asked: if 400 of 600 go out, `at` moves on by 400 and the loop
// offers the remaining 200. On false, errno is still that of the failed write, which Write relies
// on.
bool WriteAll(int fd, const QByteArray& data) {
  const char* at = data.constData();
  std::size_t left = static_cast<std::size_t>(data.size());
  while (left > 0) {
    const ssize_t written = ::write(fd, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

// Of `port`, FromJson reads back the key alone. The byte strings pass through Latin-1, which maps
// each byte to one character, so toLatin1 there restores bytes above 127 as well.
QJsonObject ToJson(const TPortIdentity& identity, const TFlashRecord& record) {
  QJsonObject port;
  port.insert(QStringLiteral("key"), identity.Key());
  port.insert(QStringLiteral("device"), identity.Device);
  port.insert(QStringLiteral("usbId"), identity.UsbId);
  port.insert(QStringLiteral("usbSerial"), identity.UsbSerial);
  port.insert(QStringLiteral("usbPlace"), identity.UsbPlace);
  QJsonObject release;
  release.insert(QStringLiteral("ati3"), QString::fromLatin1(record.Ati3Response));
  release.insert(QStringLiteral("bootImageSha256"), QString::fromLatin1(record.BootDigest));
  release.insert(QStringLiteral("mainImageSha256"), QString::fromLatin1(record.MainDigest));
  QJsonObject json;
  json.insert(QStringLiteral("record"), QLatin1String(RecordKind));
  json.insert(QStringLiteral("version"), RecordVersion);
  json.insert(QStringLiteral("port"), port);
  json.insert(QStringLiteral("country"), QString::fromLatin1(record.Country));
  json.insert(QStringLiteral("countryChecked"),
              record.CountryChecked.toUTC().toString(Qt::ISODateWithMs));
  json.insert(QStringLiteral("release"), release);
  json.insert(QStringLiteral("bootLoaderAti0"), QString::fromLatin1(record.BootLoaderAnswer));
  return json;
}

// The record in `json`, or why it is not one that can be used for the port with `key`.
std::pair<std::optional<TFlashRecord>, QString> FromJson(const QJsonObject& json,
                                                         const QString& key) {
  // A missing field or one of another type reads as an empty string here, and as 0 for the version
  // below, so both fail the same comparisons as a wrong value.
  if (json.value(QStringLiteral("record")).toString() != QLatin1String(RecordKind))
    return {std::nullopt, QStringLiteral("it is no record of this utility")};
  if (json.value(QStringLiteral("version")).toInt() != RecordVersion)
    return {std::nullopt, QStringLiteral("it is of another version")};
  const QJsonObject port = json.value(QStringLiteral("port")).toObject();
  // The file name carries just part of the key's digest, so two keys could in principle share a
  // file; comparing the full key settles it.
  if (port.value(QStringLiteral("key")).toString() != key)
    return {std::nullopt, QStringLiteral("it names another port (%1)")
                              .arg(port.value(QStringLiteral("key")).toString())};
  const QJsonValue country = json.value(QStringLiteral("country"));
  const QJsonValue checked = json.value(QStringLiteral("countryChecked"));
  const QJsonObject release = json.value(QStringLiteral("release")).toObject();
  const QJsonValue ati3 = release.value(QStringLiteral("ati3"));
  const QJsonValue loader = json.value(QStringLiteral("bootLoaderAti0"));
  // This checks presence and type, not content: an empty string passes. The two image digests are
  // not checked, and a missing one comes back empty.
  if (!country.isString() || !checked.isString() || !ati3.isString() || !loader.isString())
    return {std::nullopt, QStringLiteral("a field is missing")};
  TFlashRecord record;
  record.Country = country.toString().toLatin1();
  record.CountryChecked = QDateTime::fromString(checked.toString(), Qt::ISODateWithMs);
  if (!record.CountryChecked.isValid())
    return {std::nullopt, QStringLiteral("its time cannot be read")};
  record.Ati3Response = ati3.toString().toLatin1();
  record.BootDigest = release.value(QStringLiteral("bootImageSha256")).toString().toLatin1();
  record.MainDigest = release.value(QStringLiteral("mainImageSha256")).toString().toLatin1();
  record.BootLoaderAnswer = loader.toString().toLatin1();
  return {record, QString()};
}

// Reads the file `name` in `directory` into `text` (left null when there is no such file);
// returns why the file is not to be trusted, empty when it is.
QString ReadPrivateFile(int directory, const QByteArray& name, QByteArray& text) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
  // FIFO without a writer, which the file type check then refuses.
  const TFd file(
      ::openat(directory, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // No file is no fault: the reason stays empty and `text` stays null, which is how Find tells it
  // from a file that was read.
  if (file.get() < 0) return errno == ENOENT ? QString() : SystemReason(errno);
  struct stat info {};
  // The checks from here on use the open descriptor, not the name, so they apply to the very file
  // that is read below.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return QStringLiteral("it is no regular file");
  if (info.st_uid != ::geteuid()) return QStringLiteral("it belongs to another user");
  // The mask covers the bits of group and others: 0600 leaves 0 and passes, 0640 leaves 040 and is
  // refused.
  if ((info.st_mode & 077) != 0) return QStringLiteral("others may read or write it");
  // Checked before the buffer is allocated, so the file's size cannot dictate how much memory is
  // taken.
  if (info.st_size > RecordLimit)
    return QStringLiteral("it is larger than %1 KiB, far more than a record holds")
        .arg(RecordLimit / 1024);
  QByteArray read(static_cast<qsizetype>(info.st_size), '\0');
  qsizetype have = 0;
  while (have < read.size()) {
    const ssize_t n =
        ::read(file.get(), read.data() + have, static_cast<std::size_t>(read.size() - have));
    if (n < 0 && errno == EINTR) continue;
    // An end of file before the size fstat gave means the file shrank meanwhile; going on would
    // leave zero bytes at the end of the buffer.
    if (n <= 0) return QStringLiteral("it cannot be read");
    have += n;
  }
  // An empty file must not look like an absent one: non-null text sends it to the JSON parser,
  // which reports it as damaged.
  text = read.isEmpty() ? QByteArray("") : read;
  return {};
}

void Ignore(const QString& path, const QString& why) {
  Diagnose(QStringLiteral("htflash: the flash record %1 is ignored: %2").arg(path, why));
}

}  // namespace

TFlashRecordStore::TFlashRecordStore(QString directory, TLineFor lineFor)
    : m_directory(directory.isEmpty() ? TSupportLog::DefaultDirectory() : std::move(directory)),
      m_lineFor(lineFor ? std::move(lineFor) : TLineFor(&ComLineNow)) {}

// The line is asked for at each call, so if COM3 comes to stand for another device, its calls may
// lead to another record.
TPortIdentity TFlashRecordStore::IdentityOf(int port) const {
  return ReadPortIdentity(m_lineFor(port));
}

// The digest's hex digits suit a file name whatever characters the key holds. The first 16 of 64
// are used, giving 6 + 16 + 5 = 27 characters with prefix and suffix.
QString TFlashRecordStore::PathFor(const TPortIdentity& identity) const {
  const QByteArray digest =
      QCryptographicHash::hash(identity.Key().toUtf8(), QCryptographicHash::Sha256).toHex();
  return QDir(m_directory)
      .filePath(QLatin1String(FilePrefix) + QString::fromLatin1(digest.left(NameDigestLength)) +
                QLatin1String(FileSuffix));
}

// The caller owns the descriptor returned; those here wrap it in a TFd at once.
int TFlashRecordStore::OpenDirectory() const {
  QString why;
  const int fd = OpenPrivateDirectory(m_directory, why);
  if (fd < 0)
    Diagnose(QStringLiteral("htflash: the flash records cannot be kept in %1: %2")
                 .arg(m_directory, why));
  return fd;
}

std::optional<TFlashRecord> TFlashRecordStore::Find(int port) {
  return Find(IdentityOf(port));
}

void TFlashRecordStore::Write(int port, const TFlashRecord& record) {
  Write(IdentityOf(port), record);
}

void TFlashRecordStore::Remove(int port) {
  Remove(IdentityOf(port));
}

std::optional<TFlashRecord> TFlashRecordStore::Find(const TPortIdentity& identity) {
  const QString path = PathFor(identity);
  const TFd directory(OpenDirectory());
  if (directory.get() < 0) return std::nullopt;
  QByteArray text;
  if (const QString why =
          ReadPrivateFile(directory.get(), QFile::encodeName(QFileInfo(path).fileName()), text);
      !why.isEmpty()) {
    Ignore(path, why);
    return std::nullopt;
  }
  if (text.isNull()) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(text, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    Ignore(path, QStringLiteral("it is damaged (%1)").arg(error.errorString()));
    return std::nullopt;
  }
  auto [record, why] = FromJson(document.object(), identity.Key());
  if (!record) Ignore(path, why);
  return record;
}

void TFlashRecordStore::Write(const TPortIdentity& identity, const TFlashRecord& record) {
  const QString path = PathFor(identity);
  const TFd directory(OpenDirectory());
  if (directory.get() < 0) return;
  const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
  // The process number keeps two running programs from sharing a temporary file. One left behind
  // under the same number is unlinked first, since O_EXCL would fail on it.
  const QByteArray temporary = '.' + name + ".new-" + QByteArray::number(::getpid());
  const QByteArray text = QJsonDocument(ToJson(identity, record)).toJson();
  ::unlinkat(directory.get(), temporary.constData(), 0);
  int error = 0;
  {
    // The inner block closes the file before the rename; errno is copied to `error` inside it,
    // before that close can change it.
    const TFd file(::openat(directory.get(), temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode));
    if (file.get() < 0) {
      error = errno;
    } else {
      ::fchmod(file.get(), PrivateFileMode);
      // The data must reach the disk before the rename, or a crash could leave the final name on
      // an incomplete file.
      if (!WriteAll(file.get(), text) || ::fsync(file.get()) != 0) error = errno;
    }
  }
  // The rename replaces an older record in one step, so a reader finds either the old or the new
  // one. The directory is synced afterwards to make the new name last.
  if (error == 0 &&
      ::renameat(directory.get(), temporary.constData(), directory.get(), name.constData()) != 0)
    error = errno;
  // An earlier record under the final name is left as it was; just the temporary file goes.
  if (error != 0) {
    ::unlinkat(directory.get(), temporary.constData(), 0);
    Diagnose(QStringLiteral("htflash: the record of this flash cannot be written to %1: %2; a "
                            "modem left in its boot loader cannot be finished through it")
                 .arg(path, SystemReason(error)));
    return;
  }
  ::fsync(directory.get());
}

void TFlashRecordStore::Remove(const TPortIdentity& identity) {
  const QString path = PathFor(identity);
  const TFd directory(OpenDirectory());
  if (directory.get() < 0) return;
  const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
  // A record that is already gone counts as removed, so removing twice is quiet. The sync that
  // follows keeps the name from returning after a crash.
  if (::unlinkat(directory.get(), name.constData(), 0) != 0 && errno != ENOENT) {
    Diagnose(QStringLiteral("htflash: the record of the finished flash %1 cannot be removed: %2")
                 .arg(path, SystemReason(errno)));
    return;
  }
  ::fsync(directory.get());
}
