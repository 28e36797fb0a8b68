/*
 * Writes a run's log lines to a private file of its own and removes the files of the oldest runs.
 * Construction does the whole setup under the log's mutex: it checks the directory, creates the
 * file relative to the directory's descriptor and then prunes. After that a valid m_fd means the
 * log works; a failure closes it, and later writes do nothing. The run object publishes its log
 * through a global pointer and points the diagnostics at it. A line takes the global mutex first
 * and the log's own second, and that order must stay.
 */
#include "services/SupportLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "messages/Diagnostics.h"
#include "payload/FileIo.h"

namespace {

constexpr char StateHomeVariable[] = "XDG_STATE_HOME";
constexpr char DefaultStateHome[] = ".local/state";
constexpr char LogDirectoryName[] = "htflash";
constexpr char FilePrefix[] = "htflash-";
constexpr char FileSuffix[] = ".log";
// UTC in the name, so that names sort in the order the runs started whatever the clocks did.
constexpr char FileTimeFormat[] = "yyyyMMdd'T'HHmmss.zzz'Z'";
// A second file of the same process within the same millisecond gets a number.
constexpr int NameAttempts = 10;
// How far ahead of this run's clock a file's time may be and still count as written then.
constexpr std::chrono::seconds FutureSlack{300};

// Writes straight to stderr, not through the diagnostics: callers may hold the log's mutex, and a
// line coming back through the diagnostic sink would lock it again and hang.
void SayOnStderr(const QString& line) {
  QByteArray text = OneLine(line).toUtf8();
  text.append('\n');
  std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
  std::fflush(stderr);
}

std::mutex& RunMutex() {
  static std::mutex mutex;
  return mutex;
}

// Null outside the life of a TSupportLogRun. Read and set it only with RunMutex() held.
TSupportLog*& RunLog() {
  static TSupportLog* log = nullptr;
  return log;
}

}  // namespace

// The caller owns the returned descriptor and closes it; on success `why` is left empty.
int OpenPrivateDirectory(const QString& directory, QString& why) {
  const QByteArray name = QFile::encodeName(directory);
  if (why = MakePrivateDirectories(name); !why.isEmpty()) return -1;
  const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("it is a symbolic link")
                                             : SystemReason(errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    why = QStringLiteral("it belongs to another user");
    return -1;
  }
  // The mask takes in the setuid, setgid and sticky bits too, so 02700 counts as strayed and goes
  // back to 0700.
  if ((info.st_mode & 07777) != PrivateDirectoryMode) ::fchmod(fd, PrivateDirectoryMode);
  return fd;
}

TSupportLog::TSupportLog(const QString& directory) {
  Open(directory);
}

TSupportLog::~TSupportLog() {
  if (m_fd >= 0) ::close(m_fd);
}

bool TSupportLog::IsOpen() const {
  const std::lock_guard lock(m_mutex);
  return m_fd >= 0;
}

QString TSupportLog::Path() const {
  const std::lock_guard lock(m_mutex);
  return m_path;
}

QString TSupportLog::RunName() const {
  const std::lock_guard lock(m_mutex);
  return m_run;
}

QString TSupportLog::DefaultDirectory() {
  // Unset or empty, the variable is no absolute path either, so the home directory is used.
  const QString stateHome = qEnvironmentVariable(StateHomeVariable);
  // A relative value is invalid and is ignored, as for every such base directory.
  const QString base = QDir::isAbsolutePath(stateHome)
                           ? stateHome
                           : QDir::homePath() + QLatin1Char('/') + QLatin1String(DefaultStateHome);
  return QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(LogDirectoryName));
}

// Runs from the constructor alone. Every early return passes through GiveUp and leaves m_fd at -1
// and m_path empty.
void TSupportLog::Open(const QString& directory) {
  const std::lock_guard lock(m_mutex);
  const QByteArray stamp = QDateTime::currentDateTimeUtc().toString(FileTimeFormat).toLatin1();
  // Set before anything can fail, so that captures have a run name even without a log file; the
  // name really taken replaces it below.
  m_run = QString::fromLatin1(FilePrefix + stamp + '-' + QByteArray::number(::getpid()));
  // cleanPath also drops a trailing slash, with which the open below would follow a link at the
  // end of the path in spite of O_NOFOLLOW.
  const QString cleaned = QDir::cleanPath(
      QDir::isAbsolutePath(directory) ? directory : QDir::current().absoluteFilePath(directory));
  const QByteArray directoryName = QFile::encodeName(cleaned);
  if (const QString why = MakePrivateDirectories(directoryName); !why.isEmpty()) {
    GiveUp(cleaned, why);
    return;
  }

  // Opened without following a link, so the checks below are of the directory the file goes
  // into, and the file is made relative to it.
  const int directoryFd =
      ::open(directoryName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directoryFd < 0) {
    // Saved first, because lstat may overwrite errno. lstat is asked because the error of open
    // does not tell a link from a plain file.
    const int error = errno;
    struct stat link {};
    const bool isLink = ::lstat(directoryName.constData(), &link) == 0 && S_ISLNK(link.st_mode);
    GiveUp(cleaned, isLink ? QStringLiteral("is a symbolic link") : SystemReason(error));
    return;
  }
  struct stat info {};
  if (::fstat(directoryFd, &info) != 0) {
    const int error = errno;
    ::close(directoryFd);
    GiveUp(cleaned, SystemReason(error));
    return;
  }
  if (info.st_uid != ::geteuid()) {
    ::close(directoryFd);
    GiveUp(cleaned, QStringLiteral("belongs to another user"));
    return;
  }
  if ((info.st_mode & 07777) != PrivateDirectoryMode) ::fchmod(directoryFd, PrivateDirectoryMode);

  QByteArray name;
  int error = 0;
  // O_EXCL refuses a name that exists, so no earlier file is reused. Only that refusal leads to
  // another try: after "...147Z-1234.log" comes "...147Z-1234-2.log", up to "-10".
  for (int attempt = 1; attempt <= NameAttempts && m_fd < 0; ++attempt) {
    name = FilePrefix + stamp + '-' + QByteArray::number(::getpid());
    if (attempt > 1) name += '-' + QByteArray::number(attempt);
    name += FileSuffix;
    m_fd =
        ::openat(directoryFd, name.constData(),
                 O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode);
    error = m_fd < 0 ? errno : 0;
    if (m_fd < 0 && error != EEXIST) break;
  }
  const QString path = cleaned + QLatin1Char('/') + QFile::decodeName(name);
  if (m_fd < 0) {
    ::close(directoryFd);
    GiveUp(path, SystemReason(error));
    return;
  }
  // The process's umask may only have narrowed the mode; this makes it exact.
  ::fchmod(m_fd, PrivateFileMode);
  m_path = path;
  // sizeof counts the closing NUL, hence the 1 less: the four characters of ".log" go, and a "-2"
  // stays part of the run's name.
  m_run = QFile::decodeName(name.chopped(qsizetype(sizeof FileSuffix) - 1));
  Prune(directoryFd, name);
  ::close(directoryFd);
  SayOnStderr(QStringLiteral("htflash: this run's support log: %1").arg(m_path));
}

void TSupportLog::Prune(int directoryFd, const QByteArray& ownName) {
  // closedir closes the descriptor that fdopendir was given, so the listing gets a copy and
  // directoryFd stays open for the calls below and for the caller.
  const int listFd = ::dup(directoryFd);
  if (listFd < 0) return;
  DIR* listing = ::fdopendir(listFd);
  if (listing == nullptr) {
    ::close(listFd);
    return;
  }
  // Each earlier run with the time a file of it was last written (its log, its captures). A
  // time ahead of this run's clock came from a clock set wrong, and says nothing of how new
  // the file is: such a file counts as the oldest, so that it never pushes out the files of
  // the runs since.
  using TTime = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds
  struct TRun {
    TTime written;
    std::vector<std::string> names;
  };
  constexpr TTime Oldest{std::numeric_limits<std::int64_t>::min(), 0};
  // A file stamped 300 seconds ahead still keeps its time; at 301 it counts as Oldest.
  const std::int64_t now = std::int64_t(::time(nullptr)) + FutureSlack.count();
  const std::string ownRun = RunOfStateFile(ownName.toStdString());
  std::map<std::string, TRun> runs;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    const std::string run = RunOfStateFile(name);
    // Names that belong to no run are left alone, and this run's own files are never candidates
    // for removal.
    if (run.empty() || run == ownRun) continue;
    struct stat info {};
    if (::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    const TTime stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    const TTime written = stamp.first > now ? Oldest : stamp;
    auto [it, fresh] = runs.try_emplace(run, TRun{written, {}});
    // A run is as new as its newest file: a log last written at 10:00 with a capture from 10:05
    // counts as 10:05. A file marked Oldest cannot pull that back.
    if (!fresh) it->second.written = std::max(it->second.written, written);
    it->second.names.push_back(name);
  }
  ::closedir(listing);

  // This run is one of the runs kept.
  std::vector<std::pair<TTime, std::string>> order;
  for (const auto& [run, files] : runs) order.emplace_back(files.written, run);
  // Newest first. Runs with equal times are ordered by name, so the later start time in the name
  // ranks as newer.
  std::sort(order.begin(), order.end(), std::greater<>());
  // With KeptRuns at 50, indexes 0 to 48 stay, 49 earlier runs beside this one. Of 52 earlier
  // runs, those at 49, 50 and 51 go.
  for (std::size_t i = KeptRuns - 1; i < order.size(); ++i) {
    for (const std::string& name : runs[order[i].second].names) {
      // ENOENT is no failure: another run pruning the same directory may have removed the file
      // first.
      if (::unlinkat(directoryFd, name.c_str(), 0) != 0 && errno != ENOENT) {
        SayOnStderr(QStringLiteral("htflash: cannot remove the old run's file %1/%2: %3")
                        .arg(QFileInfo(m_path).path(), QFile::decodeName(name.c_str()),
                             SystemReason(errno)));
      }
    }
  }
}

void TSupportLog::Write(const QString& line) {
  const std::lock_guard lock(m_mutex);
  if (m_fd < 0) return;
  const QDateTime now = QDateTime::currentDateTime();
  // A plain local time prints without its offset; converting it first puts one such as "+02:00" in
  // the text.
  QByteArray text = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs).toUtf8();
  text.append(' ');
  text.append(OneLine(line).toUtf8());
  text.append('\n');

  const char* data = text.constData();
  std::size_t left = static_cast<std::size_t>(text.size());
  // write may take only a part of the line or be interrupted by a signal, so the rest is sent
  // until nothing is left.
  while (left > 0) {
    const ssize_t written = ::write(m_fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      GiveUp(m_path, SystemReason(errno));
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Callers already hold m_mutex, which is not recursive, so this must not lock it.
void TSupportLog::GiveUp(const QString& where, const QString& why) {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (m_gaveUp) return;
  m_gaveUp = true;
  SayOnStderr(
      QStringLiteral("htflash: the support log cannot be written (%1: %2); this run goes on "
                     "without it")
          .arg(where, why));
}

TSupportLogRun::TSupportLogRun() : m_log(TSupportLog::DefaultDirectory()) {
  // Written before the log is published and the sink set, so it is the first line of the file.
  m_log.Write(QStringLiteral("htflash started: %1").arg(QCoreApplication::arguments().join(' ')));
  {
    const std::lock_guard lock(RunMutex());
    RunLog() = &m_log;
  }
  SetDiagnosticSink([](const QString& line) { WriteSupportLog(line); });
}

TCaptureSite TSupportLogRun::CaptureSite() const {
  return {TSupportLog::DefaultDirectory(), m_log.RunName()};
}

// The lock waits for a line another thread is writing. m_log is a member and closes only after
// this body, when no new line can reach it.
TSupportLogRun::~TSupportLogRun() {
  SetDiagnosticSink({});
  const std::lock_guard lock(RunMutex());
  RunLog() = nullptr;
}

void WriteSupportLog(const QString& line) {
  // Held through the whole Write, so that the log cannot be destroyed in the middle of a line.
  const std::lock_guard lock(RunMutex());
  if (RunLog() != nullptr) RunLog()->Write(line);
}
