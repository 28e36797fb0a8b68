#include "batch/BatchRun.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <vector>

#include "HtVersion.h"
#include "batch/BatchEvents.h"
#include "batch/PortRun.h"
#include "messages/Diagnostics.h"
#include "messages/OutsideText.h"
#include "modem/PortChoice.h"
#include "payload/Release.h"
#include "payload/WorkFiles.h"
#include "services/StopSignals.h"
#include "services/SupportLog.h"

namespace {

constexpr char ReportName[] = "depot-report.csv";
// A report is a CSV file of one line per port; one far larger is not one (a disk image named
// by mistake), and nothing is appended to it.
constexpr qint64 ReportLimit = qint64(256) * 1024 * 1024;
constexpr mode_t ReportMode = 0600;
// Each port's work files go to a folder of its own in drive C:, since their names are fixed.
// Its name is not to be guessed, and it is made afresh, so nothing planted at it is used.
constexpr char WorkFolderPrefix[] = "depot-";
constexpr int WorkFolderNameLength = 12;
constexpr int WorkFolderAttempts = 100;
constexpr char WorkFolderAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
// The report's columns: the first thirteen as every earlier report has them, then what was done
// to each image and the release's facts.
constexpr const char* ReportColumns[] = {"time",           "port",         "device",
                                         "adapter_serial", "ident_before", "ident_after",
                                         "country",        "release",      "boot_digest",
                                         "main_digest",    "result",       "reason",
                                         "duration_s",     "end",          "left_in_boot_loader",
                                         "boot_needed",    "boot_sent",    "boot_bytes",
                                         "boot_verdict",   "boot_start",   "main_needed",
                                         "main_sent",      "main_bytes",   "main_verdict",
                                         "main_start",     "language",     "countries",
                                         "boot_model",     "main_model",   "version"};

// Without a terminal, an upload's progress is said at most this often per port.
constexpr auto ProgressLineInterval = std::chrono::seconds(10);

// What the depot tells a person to do when there is no serial port at all.
const QString DepotNoPortAdvice = QStringLiteral(
    "plug the modem's USB serial adapter (or the USB modem) in, or name its device with --port");

QString ReportHeader() {
  QStringList names;
  for (const char* name : ReportColumns) names << QString::fromLatin1(name);
  return names.join(QLatin1Char(',')) + QLatin1Char('\n');
}

QString YesNo(const QJsonValue& value) {
  if (value.isBool()) return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
  return {};
}

// One report field of a result, as text.
QString ReportField(const QJsonObject& r, const QString& column) {
  const QJsonObject images = r.value(QStringLiteral("images")).toObject();
  for (const char* image : {"boot", "main"}) {
    const QString prefix = QString::fromLatin1(image) + QLatin1Char('_');
    if (!column.startsWith(prefix) || column.endsWith(QLatin1String("_digest")) ||
        column.endsWith(QLatin1String("_model")))
      continue;
    const QJsonObject i = images.value(QString::fromLatin1(image)).toObject();
    const QString field = column.mid(prefix.size());
    if (field == QLatin1String("needed")) return YesNo(i.value(QStringLiteral("needed")));
    if (field == QLatin1String("sent")) {
      if (!i.value(QStringLiteral("sent")).toBool()) return i.isEmpty() ? QString() : "no";
      return i.value(QStringLiteral("sent_whole")).toBool() ? QStringLiteral("yes")
                                                            : QStringLiteral("partly");
    }
    if (field == QLatin1String("bytes"))
      return i.isEmpty() ? QString()
                         : QString::number(i.value(QStringLiteral("bytes")).toInteger());
    return i.value(field).toString();
  }
  if (column == QLatin1String("duration_s"))
    return QString::number(r.value(QStringLiteral("duration")).toDouble(), 'f', 1);
  if (column == QLatin1String("left_in_boot_loader"))
    return YesNo(r.value(QStringLiteral("left_in_boot_loader")));
  if (column == QLatin1String("countries")) {
    QStringList codes;
    for (const QJsonValue& code : r.value(QStringLiteral("countries")).toArray())
      codes << code.toString();
    return codes.join(QLatin1Char(' '));
  }
  return r.value(column).toString();
}

// Opens the report `path` for appending, never through a symbolic link at its name: relative
// to `folder` (the default report, in the private state directory), else as given. Not
// blocking: a named pipe without a reader would hold the run's end for good. -1 with `why`
// when it is a link, no regular file, far too large or another user's: in a folder others may
// write to (a shared sticky folder), a link or a file planted at the name would take the
// depot's lines elsewhere.
int OpenReportFile(int folder, const QString& path, QString& why) {
  const bool own = folder >= 0;
  const QByteArray name = QFile::encodeName(own ? QFileInfo(path).fileName() : path);
  const int flags = O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;
  const auto open = [&](int access) {
    return own ? ::openat(folder, name.constData(), access | flags, ReportMode)
               : ::open(name.constData(), access | flags, ReportMode);
  };
  // Read as well, to see whose columns it has; a report that may only be written is written.
  int fd = open(O_RDWR);
  if (fd < 0 && errno == EACCES) fd = open(O_WRONLY);
  if (fd < 0) {
    const int error = errno;
    struct stat info {};
    const int found = own ? ::fstatat(folder, name.constData(), &info, AT_SYMLINK_NOFOLLOW)
                          : ::lstat(name.constData(), &info);
    why = error == ELOOP && found == 0 && S_ISLNK(info.st_mode)
              ? QStringLiteral("it is a symbolic link")
          : found == 0 && !S_ISREG(info.st_mode) ? QStringLiteral("it is no regular file")
                                                 : SystemReason(error);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    why = SystemReason(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = QStringLiteral("it is no regular file");
  } else if (info.st_size > ReportLimit) {
    why = QStringLiteral("it is larger than %1 MiB; name a new report with --report")
              .arg(ReportLimit / 1024 / 1024);
  } else if (info.st_uid != ::geteuid()) {
    why = QStringLiteral("it belongs to another user");
  }
  if (!why.isEmpty()) {
    ::close(fd);
    return -1;
  }
  // It names the modems and adapters of the depot: for the user alone, as the log is.
  if (own && (info.st_mode & 07777) != ReportMode) ::fchmod(fd, ReportMode);
  return fd;
}

// Whether the report open as `fd` begins with `header`; true when it cannot be read.
bool HasHeader(int fd, const QByteArray& header) {
  QByteArray first(header.size(), '\0');
  const ssize_t got = ::pread(fd, first.data(), std::size_t(first.size()), 0);
  if (got < 0) return true;
  return first.left(got) == header;
}

// The program each port's process runs: the port program, which loads none of the window's
// libraries and so starts in half the time, beside this one (the build tree) or where it is
// installed (../libexec/htflash); without it, this program itself. Either reads the release
// from this program's file.
QString PortProgram() {
  const QDir own(QCoreApplication::applicationDirPath());
  for (const char* name : {"htflash-port", "../libexec/htflash/htflash-port"}) {
    const QFileInfo program(QDir::cleanPath(own.filePath(QString::fromLatin1(name))));
    if (program.isFile() && program.isExecutable()) return program.filePath();
  }
  return QCoreApplication::applicationFilePath();
}

bool Good(const QJsonObject& result) {
  const QString r = result.value(QStringLiteral("result")).toString();
  return r == QLatin1String(BatchEvent::Verified) || r == QLatin1String(BatchEvent::Ready);
}

}  // namespace

TBatchRun::TBatchRun(TBatchOptions options) : m_options(std::move(options)) {}

void TBatchRun::KeepCaptures(const TCaptureSite& site) {
  m_captures = site;
}

TBatchRun::~TBatchRun() {
  for (const auto& job : m_jobs) {
    if (job->DriveCFd >= 0) ::close(job->DriveCFd);
  }
  if (m_driveCFd >= 0) ::close(m_driveCFd);
}

void TBatchRun::Plan() {
  const TPortChoice choice = ChooseComPortsNow();
  if (m_options.Ports.isEmpty()) {
    for (const QString& line : ReportPortChoice(choice, DepotNoPortAdvice)) Say(line);
  } else {
    // Only the ports asked for; one given by its path is what it says.
    for (const QString& port : m_options.Ports) {
      if (const int n = ComNumberOf(port); n > 0)
        Say(QStringLiteral("htflash: ") + DescribeCom(choice, n));
    }
  }
  QStringList seen;
  const auto add = [&](const QString& label, const TLineAddress& line, int slot) {
    auto job = std::make_shared<TJob>();
    job->Label = label;
    job->Device = line.Text;
    job->Line = line;
    job->Slot = slot;
    // One port is one modem, however its address was written.
    const QString canonical = line.Canonical();
    if (!line.Empty() && !canonical.isEmpty() && seen.contains(canonical)) {
      Say(QStringLiteral("htflash: %1 is %2, which is already in this run: left out")
              .arg(label, line.Text));
      return;
    }
    if (!canonical.isEmpty()) seen << canonical;
    m_jobs << job;
  };
  if (m_options.Ports.isEmpty()) {
    for (int n = 1; n <= 4; ++n) {
      const TLineAddress& line = choice.coms[static_cast<std::size_t>(n - 1)].line;
      if (!line.Empty()) add(line.Name, line, n);
    }
  } else {
    for (const QString& port : m_options.Ports) {
      const int n = ComNumberOf(port);
      if (n > 0) {
        const TLineAddress& line = choice.coms[static_cast<std::size_t>(n - 1)].line;
        add(QStringLiteral("COM%1").arg(n), line, n);
      } else {
        add(port, ParseLineArgument(port, port), 1);
      }
    }
  }
}

void TBatchRun::Say(const QString& given, bool evenQuiet) {
  // Device paths and the ports' lines come from outside: one line stays one line.
  const QString line = OneLine(given);
  WriteSupportLog(line);
  if (m_options.Quiet && !evenQuiet) return;
  EraseProgress();
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
  DrawProgress();
  std::fflush(stderr);
}

void TBatchRun::EraseProgress() {
  if (m_progressLinesDrawn == 0) return;
  // Up to the first progress line, and everything from there on cleared.
  const QByteArray erase = "\x1b[" + QByteArray::number(m_progressLinesDrawn) + "A\r\x1b[J";
  std::fwrite(erase.constData(), 1, static_cast<std::size_t>(erase.size()), stderr);
  m_progressLinesDrawn = 0;
}

void TBatchRun::DrawProgress() {
  if (!m_terminal || m_options.Quiet) return;
  QByteArray lines;
  int count = 0;
  for (const auto& job : m_jobs) {
    if (job->Done || job->Progress.isEmpty()) continue;
    lines += job->Progress.toUtf8() + '\n';
    ++count;
  }
  std::fwrite(lines.constData(), 1, static_cast<std::size_t>(lines.size()), stderr);
  m_progressLinesDrawn = count;
}

void TBatchRun::ShowProgress(TJob& job, const QJsonObject& event) {
  const QString image = event.value(QStringLiteral("image")).toString();
  const qint64 sent = event.value(QStringLiteral("sent")).toInteger();
  const qint64 total = event.value(QStringLiteral("total")).toInteger();
  if (image != job.ProgressImage || !job.ImageClock.isValid()) {
    job.ProgressImage = image;
    job.ImageClock.start();
  }
  const int percent = total > 0 ? int(std::min<qint64>(100, sent * 100 / total)) : 0;
  QString left = QStringLiteral("time left unknown");
  const double elapsed = double(job.ImageClock.elapsed()) / 1000.0;
  if (sent > 0 && elapsed > 0.5) {
    const double seconds = double(total - sent) * elapsed / double(sent);
    left = QStringLiteral("about %1 s left").arg(std::lround(std::max(0.0, seconds)));
  }
  // Drawn as it is on a terminal: the port's path is outside text.
  job.Progress = OneLine(
      QStringLiteral("%1: %2 image %3%, %4").arg(job.Label, image, QString::number(percent), left));
  if (m_options.Quiet) return;
  if (m_terminal) {
    EraseProgress();
    DrawProgress();
    std::fflush(stderr);
    return;
  }
  if (job.SinceProgressLine.isValid() &&
      job.SinceProgressLine.elapsed() <
          std::chrono::duration_cast<std::chrono::milliseconds>(ProgressLineInterval).count())
    return;
  job.SinceProgressLine.start();
  Say(job.Progress);
}

int TBatchRun::Run() {
  const QDateTime started = QDateTime::currentDateTimeUtc();
  m_terminal = ::isatty(STDERR_FILENO) == 1;
  // Each port finds a damaged release itself and sends nothing; said once here as well.
  const TReleaseReport release = CheckProgramRelease(QCoreApplication::applicationFilePath());
  m_release = release.Checked;
  if (!release.Ok)
    Say(QStringLiteral("htflash: the flash utility's firmware release is missing or damaged: %1")
            .arg(release.Faults.join(QStringLiteral("; "))),
        true);
  Plan();
  if (m_jobs.isEmpty()) Say(QStringLiteral("htflash: no serial port to work on"));
  m_portProgram = PortProgram();
  // Checked as the window's drive C: is; the reason has gone to standard error.
  m_driveCFd = OpenDriveCRoot(m_driveCBase, m_driveCFault);
  for (const auto& job : m_jobs) {
    if (job->Device.isEmpty()) {
      QJsonObject result = BatchEvent::Make(BatchEvent::Result, job->Label, job->Device);
      result.insert(QStringLiteral("result"), QString::fromLatin1(BatchEvent::NoModem));
      result.insert(QStringLiteral("reason"),
                    QStringLiteral("%1 has no serial port on this machine").arg(job->Label));
      result.insert(QStringLiteral("duration"), 0.0);
      job->Done = true;
      Conclude(*job, result);
    }
  }
  StartMore();
  if (m_running > 0) QCoreApplication::exec();
  // A run whose report is missing has not done all it was asked.
  const bool reported = WriteReport();
  const int status = reported || m_stopSignal != 0 ? ExitStatus() : 1;
  int verified = 0;
  for (const auto& job : m_jobs) verified += Good(job->Result) ? 1 : 0;
  EraseProgress();
  m_terminal = false;
  Say(QStringLiteral("htflash: depot run of %1 port(s): %2 %3 in %4 s; exit status %5")
          .arg(m_jobs.size())
          .arg(verified)
          .arg(m_options.DryRun ? QStringLiteral("ready") : QStringLiteral("verified"))
          .arg(double(started.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0, 0, 'f', 1)
          .arg(status),
      true);
  return status;
}

void TBatchRun::StartMore() {
  std::optional<QList<TPortDescription>> present;
  for (const auto& job : m_jobs) {
    if (m_stopSignal != 0) break;
    if (m_options.Jobs > 0 && m_running >= m_options.Jobs) break;
    if (job->Started || job->Done) continue;
    if (!present) present = EnumerateSerialPorts();
    StartJob(*job, *present);
  }
  if (m_running == 0) QCoreApplication::exit(0);
}

bool TBatchRun::MakeWorkFolder(TJob& job, QString& why) {
  if (m_driveCFd < 0) {
    why = m_driveCFault;
    return false;
  }
  QRandomGenerator& random = *QRandomGenerator::system();
  for (int attempt = 0; attempt < WorkFolderAttempts; ++attempt) {
    QByteArray name = WorkFolderPrefix;
    for (int i = 0; i < WorkFolderNameLength; ++i)
      name += WorkFolderAlphabet[random.bounded(int(sizeof WorkFolderAlphabet) - 1)];
    if (::mkdirat(m_driveCFd, name.constData(), 0700) != 0) {
      if (errno == EEXIST) continue;
      why = SystemReason(errno);
      return false;
    }
    job.DriveCFd =
        ::openat(m_driveCFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (job.DriveCFd < 0) {
      why = SystemReason(errno);
      ::unlinkat(m_driveCFd, name.constData(), AT_REMOVEDIR);
      return false;
    }
    job.DriveCName = name;
    job.DriveC = m_driveCBase + QLatin1Char('/') + QFile::decodeName(name);
    return true;
  }
  why = QStringLiteral("no unused name was found");
  return false;
}

void TBatchRun::StartJob(TJob& job, const QList<TPortDescription>& present) {
  job.Started = true;
  QString why;
  if (!MakeWorkFolder(job, why)) {
    job.Done = true;
    QJsonObject result = BatchEvent::Make(BatchEvent::Result, job.Label, job.Device);
    result.insert(QStringLiteral("result"), QString::fromLatin1(BatchEvent::Failed));
    result.insert(QStringLiteral("reason"),
                  QStringLiteral("no work folder for the port in %1: %2").arg(m_driveCBase, why));
    result.insert(QStringLiteral("duration"), 0.0);
    Conclude(job, result);
    return;
  }
  ++m_running;
  job.Process = std::make_unique<QProcess>();
  QProcess& p = *job.Process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), job.DriveC);
  p.setProcessEnvironment(environment);
  p.setProgram(m_portProgram);
  QStringList arguments{QString::fromLatin1(PortRunSwitch),
                        QString::number(job.Slot),
                        job.Device,
                        job.Label,
                        QString::fromLatin1(ProgramSwitch),
                        QCoreApplication::applicationFilePath(),
                        QString::fromLatin1(RunVersionSwitch),
                        QString::fromLatin1(HtVersion)};
  // Read here for every port started now, rather than by each port's process as it starts.
  if (const auto port = PresentPortFacts(job.Line, present); port && !port->serialNumber.isEmpty())
    arguments << QString::fromLatin1(AdapterSerialSwitch) << port->serialNumber;
  if (m_options.DryRun) arguments << QStringLiteral("--dry-run");
  if (m_options.FinishUnfinished) arguments << QString::fromLatin1(FinishUnfinishedSwitch);
  if (m_options.Verbose) arguments << QStringLiteral("--verbose");
  if (!m_captures.Empty()) {
    arguments << QString::fromLatin1(CaptureRunSwitch) << m_captures.run;
    for (const TImageCheck& image : m_release.Images) {
      if (image.Ok()) arguments << QString::fromLatin1(ImageSwitch) << ImageArgument(image);
    }
  }
  p.setArguments(arguments);
  // A Ctrl-C at the terminal reaches this run alone, which stops each port once; a second
  // signal would end a port's process before it has closed its port.
  p.setChildProcessModifier([] { ::setpgid(0, 0); });
  TJob* j = &job;
  connect(&p, &QProcess::readyReadStandardOutput, this, [this, j] { ReadOut(*j, false); });
  connect(&p, &QProcess::readyReadStandardError, this, [this, j] { ReadErr(*j, false); });
  connect(&p, &QProcess::finished, this, [this, j] { Ended(*j); });
  connect(&p, &QProcess::errorOccurred, this, [this, j](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) Ended(*j);
  });
  p.start();
}

void TBatchRun::ReadOut(TJob& job, bool all) {
  job.Out += job.Process->readAllStandardOutput();
  qsizetype end;
  while ((end = job.Out.indexOf('\n')) >= 0 || (all && !job.Out.isEmpty())) {
    const QByteArray line = end >= 0 ? job.Out.left(end) : job.Out;
    job.Out.remove(0, end >= 0 ? end + 1 : job.Out.size());
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (!document.isObject()) {
      Say(job.Label + QStringLiteral(": ") + QString::fromUtf8(line));
      continue;
    }
    const QJsonObject event = document.object();
    const QString kind = event.value(QStringLiteral("event")).toString();
    if (kind == QLatin1String(BatchEvent::Result)) {
      Conclude(job, event);
    } else if (kind == QLatin1String(BatchEvent::Progress)) {
      ShowProgress(job, event);
      if (m_options.Json) Publish(event);
    } else {
      // The port has moved on (an upload's end is logged): its progress line goes until its
      // next progress report.
      job.Progress.clear();
      Publish(event);
    }
  }
}

void TBatchRun::ReadErr(TJob& job, bool all) {
  job.Err += job.Process->readAllStandardError();
  qsizetype end;
  while ((end = job.Err.indexOf('\n')) >= 0 || (all && !job.Err.isEmpty())) {
    const QByteArray line = end >= 0 ? job.Err.left(end) : job.Err;
    job.Err.remove(0, end >= 0 ? end + 1 : job.Err.size());
    Say(job.Label + QStringLiteral(": ") + QString::fromUtf8(line));
  }
}

void TBatchRun::Ended(TJob& job) {
  if (job.Done) return;
  job.Done = true;
  --m_running;
  ReadOut(job, true);
  ReadErr(job, true);
  if (job.Result.isEmpty()) {
    QJsonObject result = BatchEvent::Make(BatchEvent::Result, job.Label, job.Device);
    const QProcess& p = *job.Process;
    result.insert(QStringLiteral("result"), QString::fromLatin1(BatchEvent::Failed));
    result.insert(QStringLiteral("reason"),
                  p.error() == QProcess::FailedToStart
                      ? QStringLiteral("the port's process did not start: ") + p.errorString()
                  : p.exitStatus() == QProcess::CrashExit
                      ? QStringLiteral("the port's process ended by signal %1").arg(p.exitCode())
                      : QStringLiteral("the port's process ended without a result (status %1)")
                            .arg(p.exitCode()));
    result.insert(QStringLiteral("duration"), 0.0);
    Conclude(job, result);
  }
  // What the port's process could not remove itself (it was killed) goes now: its own files by
  // their names, in the folder this run made, then the folder.
  if (job.DriveCFd >= 0) {
    RemoveWorkFilesAt(job.DriveCFd);
    ::close(job.DriveCFd);
    job.DriveCFd = -1;
    if (::unlinkat(m_driveCFd, job.DriveCName.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      Say(QStringLiteral("htflash: %1: its work folder %2 is left in place: %3")
              .arg(job.Label, job.DriveC,
                   errno == ENOTEMPTY ? QStringLiteral("it holds files this program did not make")
                                      : SystemReason(errno)));
  }
  StartMore();
}

void TBatchRun::Conclude(TJob& job, const QJsonObject& result) {
  job.Result = result;
  job.Progress.clear();
  Publish(result);
}

void TBatchRun::Publish(const QJsonObject& event) {
  const bool result =
      event.value(QStringLiteral("event")).toString() == QLatin1String(BatchEvent::Result);
  const bool progress =
      event.value(QStringLiteral("event")).toString() == QLatin1String(BatchEvent::Progress);
  if (!progress) Say(BatchEvent::Human(event), result);
  if (m_options.Json) {
    const QByteArray line = BatchEvent::Line(event);
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
  }
}

void TBatchRun::Stop(int signal) {
  if (m_stopSignal != 0) return;
  m_stopSignal = signal;
  Say(QStringLiteral("htflash: stopping every port (%1)").arg(BatchEvent::SignalName(signal)));
  // Each port is stopped by the signal this run received, and says so in its result.
  for (const auto& job : m_jobs) {
    if (job->Started && !job->Done && job->Process)
      ::kill(static_cast<pid_t>(job->Process->processId()), signal);
  }
  for (const auto& job : m_jobs) {
    if (job->Started || job->Done) continue;
    job->Done = true;
    QJsonObject result = BatchEvent::Make(BatchEvent::Result, job->Label, job->Device);
    result.insert(QStringLiteral("result"), QString::fromLatin1(BatchEvent::Failed));
    result.insert(QStringLiteral("reason"),
                  QStringLiteral("interrupted by %1 before it began: nothing was sent")
                      .arg(BatchEvent::SignalName(signal)));
    result.insert(QStringLiteral("duration"), 0.0);
    Conclude(*job, result);
  }
  if (m_running == 0) QCoreApplication::exit(0);
}

int TBatchRun::ExitStatus() const {
  // The shell's own figure for a program ended by a signal.
  if (m_stopSignal != 0) return 128 + m_stopSignal;
  int counted = 0;
  for (const auto& job : m_jobs) {
    const QString r = job->Result.value(QStringLiteral("result")).toString();
    // Without --port, a port without a modem this release fits is no port of the run.
    if (m_options.Ports.isEmpty() &&
        (r == QLatin1String(BatchEvent::NoModem) || r == QLatin1String(BatchEvent::NotFlashable)))
      continue;
    ++counted;
    if (!Good(job->Result)) return 1;
  }
  // Nothing verified is no success.
  return counted > 0 ? 0 : 1;
}

bool TBatchRun::WriteReport() {
  QString why;
  QString path = m_options.Report;
  // The default report lives beside the support log, in the private state directory, and is
  // opened relative to it.
  int folder = -1;
  if (path.isEmpty()) {
    const QString directory = TSupportLog::DefaultDirectory();
    path = directory + QLatin1Char('/') + QString::fromLatin1(ReportName);
    folder = OpenPrivateDirectory(directory, why);
  }
  // Other runs that end now wait while this one looks at the report and appends to it, so a new
  // report gets its header once and no run's lines fall between another's.
  const auto openLocked = [&](const QString& name) {
    const int fd = OpenReportFile(folder, name, why);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      Say(QStringLiteral("htflash: waiting for another run to finish its lines in the report ") +
          name);
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    return fd;
  };
  int fd = why.isEmpty() ? openLocked(path) : -1;
  const QByteArray header = ReportHeader().toUtf8();
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_size > 0 && !HasHeader(fd, header)) {
    // A report begun by an earlier utility has other columns: this run's lines go beside it.
    const QFileInfo given(path);
    const QString beside = given.dir().filePath(
        given.completeBaseName() + QStringLiteral("-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")) +
        QStringLiteral(".csv"));
    Say(QStringLiteral("htflash: the report %1 has the columns of an earlier version; this "
                       "run's lines go to %2")
            .arg(path, beside));
    ::close(fd);
    path = beside;
    fd = openLocked(path);
  }
  if (folder >= 0) ::close(folder);
  if (fd >= 0 && ::fstat(fd, &info) != 0) {
    why = SystemReason(errno);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    Say(QStringLiteral("htflash: the report %1 cannot be written: %2").arg(path, why), true);
    return false;
  }
  // Where each line ends: a line break inside a quoted field ends none.
  QByteArray text;
  std::vector<qsizetype> lineEnds;
  if (info.st_size == 0) {
    text += header;
    lineEnds.push_back(text.size());
  }
  for (const auto& job : m_jobs) {
    QStringList row;
    for (const char* column : ReportColumns)
      row << CsvField(ReportField(job->Result, QString::fromLatin1(column)));
    text += row.join(QLatin1Char(',')).toUtf8() + '\n';
    lineEnds.push_back(text.size());
  }
  qsizetype done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.constData() + done, std::size_t(text.size() - done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      break;
    }
    done += written;
  }
  QString cut;
  if (error != 0) {
    // A line written in part would join the next run's first line: it goes, the whole ones stay.
    qsizetype whole = 0;
    for (const qsizetype end : lineEnds) whole = end <= done ? end : whole;
    if (whole < done && ::ftruncate(fd, info.st_size + whole) != 0)
      cut = QStringLiteral(" (its last line is left in part: %1)").arg(SystemReason(errno));
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    Say(QStringLiteral("htflash: the report %1 cannot be written: %2%3")
            .arg(path, SystemReason(error), cut),
        true);
    return false;
  }
  Say(QStringLiteral("htflash: report: %1").arg(path));
  return true;
}

std::optional<int> RunBatchIfAsked(int argc, char* argv[], const QStringList& arguments) {
  if (arguments.size() < 2) return std::nullopt;
  if (arguments[1] == QLatin1String(PortRunSwitch)) return RunPortProcess(argc, argv, arguments);
  if (arguments[1] != QLatin1String(BatchSwitch)) return std::nullopt;
  QString error;
  const auto options = ParseBatchOptions(arguments, error);
  if (!options) {
    std::fprintf(stderr, "htflash: %s\nTry 'htflash --help' for more information.\n",
                 qPrintable(error));
    return 2;
  }
  if (options->Help) {
    std::fputs(BatchUsage, stdout);
    return 0;
  }
  QCoreApplication application(argc, argv);
  const TSupportLogRun supportLog;
  TStopSignals stop;
  int status = 1;
  {
    TBatchRun run(*options);
    if (!options->NoCapture && CapturesWanted()) run.KeepCaptures(supportLog.CaptureSite());
    QObject::connect(&stop, &TStopSignals::Stopping, &run,
                     [&run](int signal) { run.Stop(signal); });
    status = run.Run();
  }
  if (stop.Received() != 0) stop.EndBySignal();
  return status;
}
