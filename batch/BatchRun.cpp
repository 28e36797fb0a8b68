#include "batch/BatchRun.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "batch/BatchEvents.h"
#include "batch/PortRun.h"
#include "messages/Diagnostics.h"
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
constexpr char ReportHeader[] =
    "time,port,device,adapter_serial,ident_before,ident_after,country,release,boot_digest,"
    "main_digest,result,reason,duration_s\n";

void Say(const QString& given) {
  const QString line = OneLine(given);
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
  std::fflush(stderr);
  WriteSupportLog(line);
}

QString CsvField(const QString& text) {
  if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
      !text.contains(QLatin1Char('\n')))
    return text;
  QString quoted = text;
  quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool Good(const QJsonObject& result) {
  const QString r = result.value(QStringLiteral("result")).toString();
  return r == QLatin1String(BatchEvent::Verified) || r == QLatin1String(BatchEvent::Ready);
}

}  // namespace

TBatchRun::TBatchRun(TBatchOptions options) : m_options(std::move(options)) {}

TBatchRun::~TBatchRun() {
  for (const auto& job : m_jobs) {
    if (job->DriveCFd >= 0) ::close(job->DriveCFd);
  }
  if (m_driveCFd >= 0) ::close(m_driveCFd);
}

void TBatchRun::Plan() {
  const TPortChoice choice = ChooseComPortsNow();
  for (const QString& line : ReportPortChoice(choice)) {
    Say(line);
    m_choiceReport << line;
  }
  const std::array<QString, 4> devices = choice.Devices();
  QStringList seen;
  const auto add = [&](const QString& label, const QString& device, int slot) {
    auto job = std::make_shared<TJob>();
    job->Label = label;
    job->Device = device;
    job->Slot = slot;
    const QString canonical = QFileInfo(PortDevicePath(device)).canonicalFilePath();
    if (!device.isEmpty() && !canonical.isEmpty() && seen.contains(canonical)) {
      Say(QStringLiteral("htflash: %1 is %2, which is already in this run: left out")
              .arg(label, device));
      return;
    }
    if (!canonical.isEmpty()) seen << canonical;
    m_jobs << job;
  };
  if (m_options.Ports.isEmpty()) {
    for (int n = 1; n <= 4; ++n) {
      if (!devices[static_cast<std::size_t>(n - 1)].isEmpty())
        add(QStringLiteral("COM%1").arg(n), devices[static_cast<std::size_t>(n - 1)], n);
    }
  } else {
    for (const QString& port : m_options.Ports) {
      const int n = ComNumberOf(port);
      if (n > 0)
        add(QStringLiteral("COM%1").arg(n), devices[static_cast<std::size_t>(n - 1)], n);
      else
        add(port, port, 1);
    }
  }
}

int TBatchRun::Run() {
  const QDateTime started = QDateTime::currentDateTimeUtc();
  // Each port finds a damaged release itself and sends nothing; said once here as well.
  const TReleaseReport release = CheckProgramRelease(QCoreApplication::applicationFilePath());
  if (!release.Ok)
    Say(QStringLiteral("htflash: the flash utility's firmware release is missing or damaged: %1")
            .arg(release.Faults.join(QStringLiteral("; "))));
  Plan();
  if (m_jobs.isEmpty()) Say(QStringLiteral("htflash: no serial port to work on"));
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
  const int status = reported ? ExitStatus() : 1;
  int verified = 0;
  for (const auto& job : m_jobs) verified += Good(job->Result) ? 1 : 0;
  Say(QStringLiteral("htflash: depot run of %1 port(s): %2 %3 in %4 s; exit status %5")
          .arg(m_jobs.size())
          .arg(verified)
          .arg(m_options.DryRun ? QStringLiteral("ready") : QStringLiteral("verified"))
          .arg(double(started.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0, 0, 'f', 1)
          .arg(status));
  return status;
}

void TBatchRun::StartMore() {
  for (const auto& job : m_jobs) {
    if (m_stopSignal != 0) break;
    if (m_options.Jobs > 0 && m_running >= m_options.Jobs) break;
    if (!job->Started && !job->Done) StartJob(*job);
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
      why = QString::fromLocal8Bit(std::strerror(errno));
      return false;
    }
    job.DriveCFd =
        ::openat(m_driveCFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (job.DriveCFd < 0) {
      why = QString::fromLocal8Bit(std::strerror(errno));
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

void TBatchRun::StartJob(TJob& job) {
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
  p.setProgram(QCoreApplication::applicationFilePath());
  QStringList arguments{QString::fromLatin1(PortRunSwitch), QString::number(job.Slot), job.Device,
                        job.Label};
  if (m_options.DryRun) arguments << QStringLiteral("--dry-run");
  if (m_options.FinishUnfinished) arguments << QString::fromLatin1(FinishUnfinishedSwitch);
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
    if (event.value(QStringLiteral("event")).toString() == QLatin1String(BatchEvent::Result)) {
      Conclude(job, event);
    } else {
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
    const QString text = QString::fromUtf8(line);
    // A port's process chooses the ports again and reports them; this run has said so once.
    static const QRegularExpression unused(QStringLiteral("^htflash: COM[1-4]: no serial port"));
    if (m_choiceReport.contains(text) || unused.match(text).hasMatch()) continue;
    Say(job.Label + QStringLiteral(": ") + text);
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
                                      : QString::fromLocal8Bit(std::strerror(errno))));
  }
  StartMore();
}

void TBatchRun::Conclude(TJob& job, const QJsonObject& result) {
  job.Result = result;
  Publish(result);
}

void TBatchRun::Publish(const QJsonObject& event) {
  Say(BatchEvent::Human(event));
  if (m_options.Json) {
    const QByteArray line = BatchEvent::Line(event);
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
  }
}

void TBatchRun::Stop(int signal) {
  if (m_stopSignal != 0) return;
  m_stopSignal = signal;
  Say(QStringLiteral("htflash: stopping every port (signal %1)").arg(signal));
  for (const auto& job : m_jobs) {
    if (job->Started && !job->Done && job->Process)
      ::kill(static_cast<pid_t>(job->Process->processId()), SIGTERM);
  }
  for (const auto& job : m_jobs) {
    if (job->Started || job->Done) continue;
    job->Done = true;
    QJsonObject result = BatchEvent::Make(BatchEvent::Result, job->Label, job->Device);
    result.insert(QStringLiteral("result"), QString::fromLatin1(BatchEvent::Failed));
    result.insert(QStringLiteral("reason"),
                  QStringLiteral("stopped by signal %1 before it began").arg(signal));
    result.insert(QStringLiteral("duration"), 0.0);
    Conclude(*job, result);
  }
  if (m_running == 0) QCoreApplication::exit(0);
}

int TBatchRun::ExitStatus() const {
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

int TBatchRun::OpenReport(QString& path, QString& why) const {
  int fd = -1;
  const bool own = m_options.Report.isEmpty();
  if (own) {
    // The default report lives beside the support log, in the private state directory, and is
    // opened relative to it: a link at its name is not followed.
    const QString directory = TSupportLog::DefaultDirectory();
    path = directory + QLatin1Char('/') + QString::fromLatin1(ReportName);
    const int folder = OpenPrivateDirectory(directory, why);
    if (folder < 0) return -1;
    fd = ::openat(folder, ReportName,
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, ReportMode);
    if (fd < 0)
      why = errno == ELOOP ? QStringLiteral("it is a symbolic link")
                           : QString::fromLocal8Bit(std::strerror(errno));
    ::close(folder);
  } else {
    path = m_options.Report;
    // Not blocking: a named pipe without a reader would hold the run's end for good.
    fd = ::open(QFile::encodeName(path).constData(),
                O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, ReportMode);
    if (fd < 0) {
      const int error = errno;
      struct stat info {};
      why = ::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode)
                ? QStringLiteral("it is no regular file")
                : QString::fromLocal8Bit(std::strerror(error));
    }
  }
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    why = QString::fromLocal8Bit(std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    why = QStringLiteral("it is no regular file");
  } else if (info.st_size > ReportLimit) {
    why = QStringLiteral("it is larger than %1 MiB; name a new report with --report")
              .arg(ReportLimit / 1024 / 1024);
  } else if (own && info.st_uid != ::geteuid()) {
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

bool TBatchRun::WriteReport() {
  QString path;
  QString why;
  const int fd = OpenReport(path, why);
  if (fd < 0) {
    Say(QStringLiteral("htflash: the report %1 cannot be written: %2").arg(path, why));
    return false;
  }
  struct stat info {};
  const bool fresh = ::fstat(fd, &info) == 0 && info.st_size == 0;
  QByteArray text;
  if (fresh) text += ReportHeader;
  for (const auto& job : m_jobs) {
    const QJsonObject& r = job->Result;
    const auto field = [&](const char* key) {
      return CsvField(r.value(QLatin1String(key)).toString());
    };
    QStringList row{field("time"),
                    field("port"),
                    field("device"),
                    field("adapter_serial"),
                    field("ident_before"),
                    field("ident_after"),
                    field("country"),
                    field("release"),
                    field("boot_digest"),
                    field("main_digest"),
                    field("result"),
                    field("reason"),
                    QString::number(r.value(QStringLiteral("duration")).toDouble(), 'f', 1)};
    text += row.join(QLatin1Char(',')).toUtf8() + '\n';
  }
  const char* at = text.constData();
  std::size_t left = std::size_t(text.size());
  int error = 0;
  while (left > 0) {
    const ssize_t written = ::write(fd, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      break;
    }
    at += written;
    left -= std::size_t(written);
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    Say(QStringLiteral("htflash: the report %1 cannot be written: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(error))));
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
    QObject::connect(&stop, &TStopSignals::Stopping, &run,
                     [&run](int signal) { run.Stop(signal); });
    status = run.Run();
  }
  if (stop.Received() != 0) stop.EndBySignal();
  return status;
}
