/*
 * Reads plain files whole into memory and writes new ones through a temporary file beside the
 * target. An output goes through Open, any number of Write calls, SetModificationTime if a date is
 * wanted, and Commit; a failing step discards the temporary file, after which the object must not
 * be used again. The temporary's path is also kept in one global buffer for the signal handler,
 * set by Open and released by Commit or Discard, so two outputs must not be open at once. Reasons
 * for failure are worded to follow directly after a file name.
 */
#include "Files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace {

QString Reason(int error) {
  return QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

// Whether a link is named as one depends on the caller's call: TargetFault uses lstat and sees the
// link, while ReadPlainFile looks at an opened file, where links have been followed.
QString KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return QStringLiteral(" is a directory");
  if (S_ISLNK(mode)) return QStringLiteral(" is a symbolic link");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral(" is a device");
  if (S_ISFIFO(mode)) return QStringLiteral(" is a pipe");
  if (S_ISSOCK(mode)) return QStringLiteral(" is a socket");
  return QStringLiteral(" is no plain file");
}

// The one temporary file being written, for the signal handler: htpack writes one output at a
// time, and the handler may only use what is safe in a signal.
char g_temporary[PATH_MAX];
// Tells the handler that g_temporary holds a complete path. Arm sets it after the copy, and Disarm
// clears it before anything else.
volatile sig_atomic_t g_armed = 0;

// After the clean-up the signal is raised again with its default action, so the process still ends
// by that signal and its parent can see which one it was.
void RemoveTemporaryAndStop(int signal) {
  if (g_armed) ::unlink(g_temporary);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void Arm(const QByteArray& temporary) {
  // A path that does not fit with its terminating zero is not armed: with a 4096-byte buffer, 4095
  // bytes fit and 4096 do not. Discard still removes such a file.
  if (temporary.size() >= qsizetype(sizeof g_temporary)) return;
  std::memcpy(g_temporary, temporary.constData(), std::size_t(temporary.size()) + 1);
  g_armed = 1;
  for (const int s : StopSignals) ::signal(s, RemoveTemporaryAndStop);
}

void Disarm() {
  g_armed = 0;
  for (const int s : StopSignals) ::signal(s, SIG_DFL);
}

mode_t CurrentUmask() {
  // The umask can be read only by setting it, so it is zero for a moment and then put back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Renames `from` to `to` unless `to` exists (errno EEXIST then), in one step where the file
// system can; else by a second link, which fails just as surely on an existing name.
bool RenameNew(const QByteArray& from, const QByteArray& to) {
  if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
    return true;
  // EINVAL and ENOSYS mean that the file system or the kernel lacks the no-replace rename, so the
  // link way is tried. Any other error, EEXIST among them, is the answer, and errno carries it to
  // Commit.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.constData(), to.constData()) != 0) return false;
  ::unlink(from.constData());
  return true;
}

}  // namespace

std::optional<QByteArray> ReadPlainFile(const QString& path, qint64 limit, QString* why) {
  // Without O_NONBLOCK, opening a pipe that has no writer would wait here, before the type check
  // below could refuse it.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = Reason(errno);
    return std::nullopt;
  }
  struct Closer {
    int fd;
    // Closes the descriptor on every way out of the function, the early returns included.
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked is the file read, even if the
  // name is given to another one meanwhile.
  if (::fstat(fd, &st) != 0) {
    *why = Reason(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = KindOf(st.st_mode) + QStringLiteral(", not a plain file");
    return std::nullopt;
  }
  // Tested before the buffer is sized, so an oversized file costs no memory.
  if (st.st_size > limit) {
    *why = QStringLiteral(" is %1 bytes long, more than the %2 bytes a release can hold")
               .arg(st.st_size)
               .arg(limit);
    return std::nullopt;
  }
  QByteArray data;
  data.resize(static_cast<qsizetype>(st.st_size));
  qsizetype have = 0;
  while (have < data.size()) {
    const ssize_t n = ::read(fd, data.data() + have, std::size_t(data.size() - have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = Reason(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    have += n;
  }
  // A file that shrank while being read is taken as it was read; one that grew, up to the
  // size it had.
  data.truncate(have);
  return data;
}

bool SameFile(const QString& a, const QString& b) {
  struct stat sa {
  }, sb{};
  // Device and inode together identify a file. If either name cannot be looked up the answer is
  // false, so two names for a file that does not exist yet are not the same.
  return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
         ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::optional<QString> TSafeOutput::TargetFault(const QString& target) {
  struct stat st {};
  if (::lstat(QFile::encodeName(target).constData(), &st) != 0) {
    // A target that does not exist yet is no fault: Commit will create it.
    if (errno == ENOENT) return std::nullopt;
    return Reason(errno);
  }
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return KindOf(st.st_mode) + QStringLiteral("; htpack writes plain files only");
}

std::optional<TSafeOutput> TSafeOutput::Open(const QString& target, mode_t mode, QString* why) {
  if (const auto fault = TargetFault(target)) {
    *why = *fault;
    return std::nullopt;
  }
  const QFileInfo info(target);
  const QByteArray folder = QFile::encodeName(info.path());
  // Hidden, beside the target, so the rename never crosses a file system.
  QByteArray name = folder + "/." + QFile::encodeName(info.fileName()) + ".htpack-XXXXXX";
  // mkostemp puts the real name in place of the X's inside `name`, so Arm and the object get the
  // final path. The file is readable by its owner alone until Commit sets the mode.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = Reason(errno);
    return std::nullopt;
  }
  Arm(name);
  return TSafeOutput(fd, name, QFile::encodeName(target), mode & ~CurrentUmask());
}

TSafeOutput::TSafeOutput(int fd, QByteArray temporary, QByteArray target, mode_t mode)
    : m_fd(fd), m_temporary(std::move(temporary)), m_target(std::move(target)), m_mode(mode) {}

TSafeOutput::TSafeOutput(TSafeOutput&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_temporary(std::move(other.m_temporary)),
      m_target(std::move(other.m_target)),
      m_mode(other.m_mode) {
  // A moved-from QByteArray need not be empty. Cleared, it keeps the old object's destructor from
  // removing the file and disarming the handler under the new owner.
  other.m_temporary.clear();
}

TSafeOutput::~TSafeOutput() {
  Discard();
}

// Can be called repeatedly: each part runs only while there is something to release. After a
// successful Commit the destructor finds neither a descriptor nor a name here.
void TSafeOutput::Discard() {
  if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
  if (!m_temporary.isEmpty()) {
    ::unlink(m_temporary.constData());
    m_temporary.clear();
    Disarm();
  }
}

bool TSafeOutput::Write(const void* data, std::size_t size, QString* why) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // One call may take fewer bytes than asked, so the loop moves on by what was written until
    // nothing is left.
    const ssize_t n = ::write(m_fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = Reason(errno);
      Discard();
      return false;
    }
    bytes += n;
    size -= std::size_t(n);
  }
  return true;
}

bool TSafeOutput::SetModificationTime(std::time_t time, QString* why) {
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time, in whole seconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {time, 0}};
  if (::futimens(m_fd, times) == 0) return true;
  *why = Reason(errno);
  Discard();
  return false;
}

bool TSafeOutput::Commit(QString* why, bool replace) {
  // The target is checked again: something may have been put there since the start.
  const auto fault = TargetFault(QFile::decodeName(m_target));
  int error = 0;
  if (!fault) {
    // The data is flushed before the rename, so that after a crash the target's name does not
    // stand for contents that never reached the disk.
    if (::fchmod(m_fd, m_mode) != 0 || ::fsync(m_fd) != 0) error = errno;
    // Closes even after an earlier error, but keeps that first error for the message. The
    // descriptor becomes -1 first, so Discard cannot close it a second time.
    if (::close(std::exchange(m_fd, -1)) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && replace && ::rename(m_temporary.constData(), m_target.constData()) != 0)
      error = errno;
    if (error == 0 && !replace && !RenameNew(m_temporary, m_target)) error = errno;
  }
  if (fault || error != 0) {
    *why = fault ? *fault : error == EEXIST ? QStringLiteral(" exists") : Reason(error);
    Discard();
    return false;
  }
  // The temporary name no longer exists after the rename; forgetting it and disarming leaves
  // nothing for the destructor or the handler to remove.
  m_temporary.clear();
  Disarm();
  const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(m_target)).path());
  // Flushing the folder makes the rename itself last through a crash. The file is already in
  // place, so a failure here does not fail the commit.
  const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}
