/*
 * Names and creates the capture files of a run, and finds the run again from a file name.
 * CaptureFileName joins run and port with a separator that RunOfStateFile splits at, so the two
 * must change together. CreateCaptureFile tries such names until one is free and hands the open
 * file to a TCaptureWriter.
 */
#include "services/LineCaptures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <cerrno>

#include "capture/CaptureWriter.h"
#include "messages/Diagnostics.h"
#include "modem/PortChoice.h"
#include "services/SupportLog.h"

namespace {

constexpr char RunPrefix[] = "htflash-";
constexpr char LogSuffix[] = ".log";
// PortPart turns this character into a dash, so the first one in a name ends the run, as long as
// the run itself contains none.
constexpr char PortSeparator = '_';
constexpr char CaptureSuffix[] = ".capture.jsonl";
// Enough of a port's name to tell it; a longer one is cut.
constexpr qsizetype MaxPortPart = 64;
constexpr int NameAttempts = 10;

// Each stretch of other characters becomes one dash, with none at either end: "/dev/ttyUSB3" gives
// "dev-ttyUSB3".
QString PortPart(const QString& port) {
  QString part;
  for (const QChar c : port) {
    const bool kept = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c.isDigit();
    if (kept) {
      part += c;
    } else if (!part.isEmpty() && !part.endsWith(u'-')) {
      part += u'-';
    }
    if (part.size() >= MaxPortPart) break;
  }
  while (part.endsWith(u'-')) part.chop(1);
  return part.isEmpty() ? QStringLiteral("port") : part;
}

}  // namespace

QString CaptureFileName(const QString& run, const QString& port, int attempt) {
  QString name = run + QLatin1Char(PortSeparator) + PortPart(port);
  if (attempt > 1) name += QLatin1Char('-') + QString::number(attempt);
  return name + QLatin1String(CaptureSuffix);
}

// Run and port must not be empty: "htflash-.log" gives nothing, "htflash-A_COM1.capture.jsonl"
// gives "htflash-A".
std::string RunOfStateFile(const std::string& name) {
  if (!name.starts_with(RunPrefix)) return {};
  if (name.ends_with(LogSuffix) && name.size() > std::char_traits<char>::length(RunPrefix) +
                                                     std::char_traits<char>::length(LogSuffix)) {
    return name.substr(0, name.size() - std::char_traits<char>::length(LogSuffix));
  }
  if (name.ends_with(CaptureSuffix)) {
    const std::size_t separator = name.find(PortSeparator);
    if (separator != std::string::npos && separator > std::char_traits<char>::length(RunPrefix) &&
        separator + 1 < name.size() - std::char_traits<char>::length(CaptureSuffix))
      return name.substr(0, separator);
  }
  return {};
}

bool CapturesWanted() {
  const QString path = PortSettingsPath();
  QString problem;
  const QByteArray text = ReadPortSettings(path, problem);
  QStringList problems;
  const bool on = CaptureSetting(text, problems);
  // A problem of the port settings is said where the ports are chosen; one of this setting here.
  for (const QString& p : problems) {
    Diagnose(QStringLiteral("htflash: %1: %2; the lines are captured").arg(path, p));
  }
  return on;
}

std::unique_ptr<TCaptureWriter> CreateCaptureFile(const TCaptureSite& site, const QString& port,
                                                  QString& path, QString& why) {
  const int directory = OpenPrivateDirectory(site.directory, why);
  if (directory < 0) {
    path = site.directory;
    return nullptr;
  }
  int fd = -1;
  // O_EXCL makes the test for a free name and the creation one step. After the plain name come
  // "-2" to "-10"; an error other than EEXIST ends the search, as another name would not help.
  for (int attempt = 1; attempt <= NameAttempts && fd < 0; ++attempt) {
    const QString name = CaptureFileName(site.run, port, attempt);
    path = site.directory + QLatin1Char('/') + name;
    fd = ::openat(directory, QFile::encodeName(name).constData(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateFileMode);
    if (fd < 0 && errno != EEXIST) break;
  }
  // Saved before close() can overwrite it; it matters just when no file was opened.
  const int error = errno;
  ::close(directory);
  if (fd < 0) {
    why = SystemReason(error);
    return nullptr;
  }
  // The process's umask may only have narrowed the mode; this makes it exact.
  ::fchmod(fd, PrivateFileMode);
  return std::make_unique<TCaptureWriter>(fd);
}
