#include "batch/BatchRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <csignal>
#include <cstdio>

#include "batch/BatchEvents.h"
#include "batch/PortRun.h"
#include "messages/Diagnostics.h"
#include "modem/PortChoice.h"
#include "modem/RemoteAddress.h"
#include "payload/Release.h"
#include "services/StopSignals.h"
#include "services/SupportLog.h"

namespace {

constexpr char ReportName[] = "depot-report.csv";
constexpr char ReportHeader[] =
    "time,port,device,adapter_serial,ident_before,ident_after,country,release,boot_digest,"
    "main_digest,result,reason,duration_s\n";

void Say(const QString& line) {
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

// Where drive C: lies for the window; each port of a depot run gets a private folder in it,
// since the work files have fixed names.
QString DriveCBase() {
  QString root = qEnvironmentVariable("HTFLASH_DRIVE_C");
  if (root.isEmpty()) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    root = !runtime.isEmpty() ? runtime + QStringLiteral("/htflash")
                              : qEnvironmentVariable("HOME") + QStringLiteral("/.cache/htflash");
    QDir().mkpath(QFileInfo(root).path());
    ::mkdir(QFile::encodeName(root).constData(), 0700);
  }
  return QDir::cleanPath(root);
}

bool Good(const QJsonObject& result) {
  const QString r = result.value(QStringLiteral("result")).toString();
  return r == QLatin1String(BatchEvent::Verified) || r == QLatin1String(BatchEvent::Ready);
}

}  // namespace

TBatchRun::TBatchRun(TBatchOptions options) : m_options(std::move(options)) {}

TBatchRun::~TBatchRun() = default;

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
    // One network serial server's port is one modem, however its address was written.
    const auto address = ParseRemoteAddress(device);
    const QString canonical = address ? address->Text() : QFileInfo(device).canonicalFilePath();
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
  m_driveCBase = DriveCBase();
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
  WriteReport();
  int verified = 0;
  for (const auto& job : m_jobs) verified += Good(job->Result) ? 1 : 0;
  Say(QStringLiteral("htflash: depot run of %1 port(s): %2 %3 in %4 s; exit status %5")
          .arg(m_jobs.size())
          .arg(verified)
          .arg(m_options.DryRun ? QStringLiteral("ready") : QStringLiteral("verified"))
          .arg(double(started.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0, 0, 'f', 1)
          .arg(ExitStatus()));
  return ExitStatus();
}

void TBatchRun::StartMore() {
  for (const auto& job : m_jobs) {
    if (m_stopSignal != 0) break;
    if (m_options.Jobs > 0 && m_running >= m_options.Jobs) break;
    if (!job->Started && !job->Done) StartJob(*job);
  }
  if (m_running == 0) QCoreApplication::exit(0);
}

void TBatchRun::StartJob(TJob& job) {
  job.Started = true;
  ++m_running;
  job.DriveC = QStringLiteral("%1/depot-%2-%3")
                   .arg(m_driveCBase)
                   .arg(QCoreApplication::applicationPid())
                   .arg(++m_startedJobs);
  ::mkdir(QFile::encodeName(job.DriveC).constData(), 0700);
  job.Process = std::make_unique<QProcess>();
  QProcess& p = *job.Process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), job.DriveC);
  p.setProcessEnvironment(environment);
  p.setProgram(QCoreApplication::applicationFilePath());
  QStringList arguments{QString::fromLatin1(PortRunSwitch), QString::number(job.Slot), job.Device,
                        job.Label};
  if (m_options.DryRun) arguments << QStringLiteral("--dry-run");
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
  // What the port's process could not remove itself (it was killed) goes now.
  QDir drive(job.DriveC);
  for (const QString& name : drive.entryList(QDir::Files | QDir::Hidden | QDir::System))
    drive.remove(name);
  QDir().rmdir(job.DriveC);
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

void TBatchRun::WriteReport() {
  QString path = m_options.Report;
  if (path.isEmpty()) {
    const QString directory = TSupportLog::DefaultDirectory();
    QDir().mkpath(directory);
    path = directory + QLatin1Char('/') + QString::fromLatin1(ReportName);
  }
  QFile file(path);
  const bool fresh = !file.exists() || file.size() == 0;
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    Say(QStringLiteral("htflash: the report %1 cannot be written: %2")
            .arg(path, file.errorString()));
    return;
  }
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
  if (file.write(text) != text.size())
    Say(QStringLiteral("htflash: the report %1 cannot be written: %2")
            .arg(path, file.errorString()));
  else
    Say(QStringLiteral("htflash: report: %1").arg(path));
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
