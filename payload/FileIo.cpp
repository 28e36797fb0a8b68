/*
 * Wraps POSIX file descriptors so that unexpected failures surface as EInOutError, and adds
 * helpers for file modes, FAT times and private folders. A TFile owns one descriptor, with -1 for
 * none; moving hands it over, and the destructor closes whatever is left. Calls interrupted by a
 * signal are repeated in Read and WriteAll. The helpers outside the class report in their own
 * ways: ChangeFileMode stays silent, TimeFromFatDateTime gives an empty value, and
 * MakePrivateDirectories returns the reason as text.
 */
#include "payload/FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayList>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "messages/Diagnostics.h"
#include "messages/Errors.h"

namespace {

QByteArray NativePath(const QString& path) {
  return QFile::encodeName(path);
}

}  // namespace

// `error` is a copy of errno taken by the caller, so nothing called here can change it. All three
// places are filled by one arg call, which leaves a "%2" inside a file name alone.
void ThrowInOutError(const QString& what, const QString& path, int error) {
  // The reason belongs in the error box too: "No space left on device" tells the user what
  // to do, the file's name alone does not.
  const QString text =
      QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(error)));
  Diagnose(QStringLiteral("htflash: ") + text);
  throw EInOutError(error, text.toStdString());
}

// The source is left with -1, so its destructor cannot close the descriptor that now belongs here.
TFile::TFile(TFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

TFile& TFile::operator=(TFile&& other) noexcept {
  // Without this test, assigning a file to itself would close its own descriptor.
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = std::exchange(other.m_fd, -1);
    m_path = std::move(other.m_path);
  }
  return *this;
}

// A destructor must not throw, so a close error is lost here; writers call Close first.
TFile::~TFile() {
  if (m_fd >= 0) ::close(m_fd);
}

std::optional<TFile> TFile::TryOpenRead(const QString& path, int* error) {
  const int fd = ::open(NativePath(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return TFile(fd, path);
}

TFile TFile::OpenRead(const QString& path) {
  int error = 0;
  auto file = TryOpenRead(path, &error);
  if (!file) ThrowInOutError(QStringLiteral("Cannot open file"), path, error);
  // TFile cannot be copied, so it has to be moved out of the optional.
  return std::move(*file);
}

TFile TFile::Create(const QString& path) {
  // Not through a link planted at the name, and never blocked by a pipe or device there:
  // whatever stands at a work file's name must be a plain file of ours or nothing.
  const int fd = ::open(NativePath(path).constData(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) ThrowInOutError(QStringLiteral("Cannot create file"), path, errno);
  // Owned from here on, so the throws below also close the descriptor.
  TFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) ThrowInOutError(QStringLiteral("Cannot create file"), path, errno);
  // fstat has succeeded and left no errno to report, hence the fixed EINVAL.
  if (!S_ISREG(st.st_mode)) ThrowInOutError(QStringLiteral("Cannot create file"), path, EINVAL);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

void ChangeFileMode(const QString& path, const std::function<mode_t(mode_t)>& mode) {
  // Through a descriptor of the file itself, so a link swapped in at the name after a check
  // can never redirect the change to another file.
  const int fd =
      ::open(NativePath(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // Opening needs read permission, so a file the user cannot read keeps its mode.
  if (fd < 0) return;
  struct stat st {};
  // The mask strips the file type: 0100644 reaches `mode` as 0644.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, mode(st.st_mode & 07777));
  ::close(fd);
}

// May return fewer bytes than asked before the end of the file, so callers that need a full range
// must loop until 0.
std::size_t TFile::Read(void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(m_fd, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) ThrowInOutError(QStringLiteral("Cannot read file"), m_path, errno);
  }
}

void TFile::WriteAll(const void* buffer, std::size_t count) {
  auto* bytes = static_cast<const char*>(buffer);
  while (count > 0) {
    const ssize_t n = ::write(m_fd, bytes, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowInOutError(QStringLiteral("Cannot write file"), m_path, errno);
    }
    // A write may take only part: if 1500 of 2048 bytes went out, the next turn sends the other
    // 548.
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

bool TFile::Seek(std::int64_t offset, int whence) {
  return ::lseek(m_fd, static_cast<off_t>(offset), whence) >= 0;
}

// Gives -1 when lseek fails, rather than throwing.
std::int64_t TFile::Position() {
  return ::lseek(m_fd, 0, SEEK_CUR);
}

// Asks fstat instead of seeking to the end, so the file position stays where it was.
std::int64_t TFile::Size() {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) ThrowInOutError(QStringLiteral("Cannot read file"), m_path, errno);
  return st.st_size;
}

struct timespec TFile::ModificationTime() {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) ThrowInOutError(QStringLiteral("Cannot read file"), m_path, errno);
  return st.st_mtim;
}

// UTIME_OMIT leaves the access time alone. Any later write would move the modification time again,
// so this belongs after the last one.
void TFile::SetModificationTime(const struct timespec& time) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, time};
  if (::futimens(m_fd, times) != 0)
    ThrowInOutError(QStringLiteral("Cannot set the time of file"), m_path, errno);
}

void TFile::Close() {
  if (m_fd < 0) return;
  // Given up before the close, so neither a second Close nor the destructor after a throw can
  // close a number that may by then belong to another file.
  const int fd = std::exchange(m_fd, -1);
  if (::close(fd) != 0 && errno != EINTR)
    ThrowInOutError(QStringLiteral("Cannot write file"), m_path, errno);
}

std::uint32_t FatDateTimeFromTime(std::time_t time) {
  struct tm local {};
  localtime_r(&time, &local);
  // tm_year counts from 1900, so 80 is 1980; earlier dates would make the year field negative.
  if (local.tm_year < 80) return (1U << 5 | 1U) << 16;  // the FAT epoch, 1 January 1980
  // Seven bits of year, four of month, five of day: 15 March 2024 is 44 << 9 | 3 << 5 | 15 =
  // 0x586F.
  const auto date = static_cast<std::uint32_t>((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 |
                                               local.tm_mday);
  // Seconds are stored halved, so odd ones round down: 13:45:31 packs to 0x6DAF and reads back as
  // 13:45:30.
  const auto clock =
      static_cast<std::uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  return date << 16 | clock;
}

std::optional<std::time_t> TimeFromFatDateTime(std::uint32_t packed) {
  const unsigned date = packed >> 16;
  const unsigned clock = packed & 0xFFFF;
  struct tm local {};
  local.tm_year = static_cast<int>(date >> 9) + 80;
  local.tm_mon = static_cast<int>(date >> 5 & 15) - 1;
  local.tm_mday = static_cast<int>(date & 31);
  local.tm_hour = static_cast<int>(clock >> 11);
  local.tm_min = static_cast<int>(clock >> 5 & 63);
  local.tm_sec = static_cast<int>(clock & 31) * 2;
  // Lets mktime work out whether daylight saving time applied at that local time.
  local.tm_isdst = -1;
  // The fields can hold more than a clock shows: a stored second value of 30 means 60 and is
  // refused. A packed value of 0 fails too, as its month becomes -1.
  if (local.tm_mon < 0 || local.tm_mon > 11 || local.tm_mday == 0 || local.tm_hour > 23 ||
      local.tm_min > 59 || local.tm_sec > 59)
    return std::nullopt;
  const std::time_t time = std::mktime(&local);
  if (time == static_cast<std::time_t>(-1)) return std::nullopt;
  return time;
}

// Climbs from `path` to the nearest existing folder, then makes the missing ones from the top
// down. For "/home/u/a/b" with only "/home/u" there, `missing` becomes "/home/u/a", "/home/u/a/b".
QString MakePrivateDirectories(const QByteArray& path) {
  QByteArrayList missing;
  QByteArray existing;
  for (QByteArray part = path; !part.isEmpty();) {
    struct stat info {};
    if (::stat(part.constData(), &info) == 0) {
      existing = part;
      break;
    }
    if (errno != ENOENT) return QString::fromLocal8Bit(std::strerror(errno));
    missing.prepend(part);
    // Keeps at least one character, so "/a" leads up to "/"; the root is its own parent, which
    // ends the climb.
    const QByteArray up = part.left(std::max<qsizetype>(part.lastIndexOf('/'), 1));
    if (up == part) break;
    part = up;
  }
  // Nothing is missing, so the owner of the existing folder does not matter.
  if (missing.isEmpty()) return {};
  struct stat parent {};
  if (existing.isEmpty() || ::stat(existing.constData(), &parent) != 0)
    return QStringLiteral("no folder of it exists");
  if (parent.st_uid != ::geteuid())
    return QStringLiteral(
               "%1 is not made: %2 belongs to another user than the one this program "
               "runs as")
        .arg(QFile::decodeName(missing.front()), QFile::decodeName(existing));
  for (const QByteArray& part : missing) {
    // EEXIST is no failure: another process may have made the folder meanwhile, or a trailing
    // slash names the same folder twice.
    if (::mkdir(part.constData(), 0700) != 0 && errno != EEXIST)
      return QString::fromLocal8Bit(std::strerror(errno));
  }
  return {};
}
