#include "batch/PortRun.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <cstdio>
#include <exception>
#include <functional>

#include "HtVersion.h"
#include "batch/BatchEvents.h"
#include "batch/BatchOptions.h"
#include "messages/Codepage.h"
#include "messages/Diagnostics.h"
#include "messages/FlashSteps.h"
#include "messages/MessageTable.h"
#include "modem/PortChoice.h"
#include "modem/SerialErrors.h"
#include "payload/FileIo.h"
#include "payload/Release.h"
#include "payload/Trailer.h"
#include "payload/WorkFiles.h"
#include "services/StopSignals.h"

namespace {

using std::chrono::milliseconds;

constexpr auto ProgressInterval = milliseconds(1000);
// The settings rewrite ends with a reset; the modem takes its time to come up again.
constexpr auto RestartPause = milliseconds(3000);
constexpr auto PauseBetweenQuestions = milliseconds(100);
constexpr auto PauseWhileCodeStarts = milliseconds(800);
constexpr int AttentionTries = 3;
constexpr int AnswerTicks = 36;
constexpr int StartCodeTicks = 72;
constexpr int LineRestTicks = 2;

const QByteArray AttentionCommand = "AT\r";
const QByteArray AttentionAnswers = "OK^Boot>";
const QByteArray StartCodeCommand = "ATGM\r";
const QByteArray StartCodeAnswers = "Starting Modem Code^Corrupt^Missing";
const QByteArray IdentifyCommand = "ATI3\r";
const QByteArray LineEnd = "\r";

// Catalogue row of the caption of a port without a modem.
constexpr int RowNoModemFound = 35;

std::uint16_t Ms(milliseconds d) {
  return static_cast<std::uint16_t>(d.count());
}

}  // namespace

TPortRun::TPortRun(TPortRunOptions options)
    : m_options(std::move(options)),
      m_station(*this),
      m_link(m_station.Link),
      m_sequencer(m_station.Sequencer),
      m_timer(m_station.Timer) {
  connect(&m_timer, &QTimer::timeout, this, &TPortRun::Tick);
  // A handler that fails ends the port with what it threw.
  m_station.RouteEvents([this](const std::function<void()>& handler) {
    try {
      handler();
    } catch (const std::exception& e) {
      Finish(BatchEvent::Failed, QString::fromLocal8Bit(e.what()));
    }
  });

  SetDiagnosticSink([this](const QString& line) { m_lastDiagnostic = line; });
  const TPortChoice choice = ChooseComPortsNow();
  const TComAssignment& com = choice.coms[static_cast<std::size_t>(m_options.Slot - 1)];
  if (com.known) m_adapterSerial = com.port.serialNumber;
}

TPortRun::~TPortRun() {
  SetDiagnosticSink({});
}

void TPortRun::Start() {
  m_clock.start();
  m_station.StartDetection();
}

void TPortRun::Stop(int signal) {
  if (m_finished) return;
  m_stopSignal = signal;
  m_sequencer.NoteStopped();
  m_station.Stop();
  // A step in hand returns from its wait and finishes first; between steps (an upload runs on
  // events alone) the port ends here.
  if (!m_inStep) Finish(BatchEvent::Failed, StopReason());
}

QString TPortRun::StopReason() const {
  const TFlashOutcome& o = m_sequencer.Outcome;
  QString reason = QStringLiteral("interrupted by %1").arg(BatchEvent::SignalName(m_stopSignal));
  if (o.InBootLoader) {
    reason += QStringLiteral(
        ": the modem may wait in its boot loader; a later run on this port with "
        "--finish-unfinished finishes it");
  } else if (o.Boot.Sent || o.Main.Sent) {
    reason += QStringLiteral(": the modem runs its code, but the flash did not end; run it again");
  } else {
    reason += QStringLiteral(": nothing was sent to the modem's boot loader");
  }
  return reason;
}

void TPortRun::CleanUp() {
  m_station.CleanUpAfterStop();
}

void TPortRun::Tick() {
  if (m_finished) return;
  try {
    RunStep();
  } catch (const std::exception& e) {
    m_inStep = false;
    m_timer.stop();
    m_link.SetOpen(false);
    RemoveWorkFiles();
    Finish(BatchEvent::Failed, QString::fromLocal8Bit(e.what()));
  }
}

void TPortRun::RunStep() {
  std::uint16_t& step = m_sequencer.FlashStep;
  // The other COM numbers belong to other processes: their probes are passed over.
  while (step >= StepProbeCom1 && step <= StepProbeCom4 && step != m_options.Slot) ++step;
  if (step == StepIdle) {
    m_timer.stop();
    AfterDetection();
    return;
  }
  if (m_options.DryRun && m_sequencer.Outcome.End == TFlashEnd::Running &&
      (step == StepCutBoot || step == StepCutMain)) {
    // The country check has passed; what follows would enter the boot loader.
    m_timer.stop();
    DryRunResult();
    return;
  }
  const std::uint16_t running = step;
  m_inStep = true;
  m_sequencer.Timer1Timer();
  m_inStep = false;

  if (m_stopSignal != 0) {
    Finish(BatchEvent::Failed, StopReason());
  } else if (m_refused) {
    m_timer.stop();
    Finish(BatchEvent::Refused, m_refusal + Diagnosis() + m_recordHint);
  } else if (running == StepClose) {
    m_timer.stop();
    AfterClose();
  }
}

void TPortRun::AfterDetection() {
  if (m_sequencer.Modem.PortFlashable[static_cast<std::size_t>(m_options.Slot)] != 1) {
    AfterClose();
    return;
  }
  m_station.BeginFlash();
}

QString TPortRun::Diagnosis() const {
  if (m_lastDiagnostic.isEmpty()) return {};
  QString why = BatchEvent::NamePort(m_lastDiagnostic, m_options.Slot, m_options.Label);
  if (why.startsWith(QLatin1String("htflash: "))) why.remove(0, 9);
  return QStringLiteral(" (") + why + QLatin1Char(')');
}

void TPortRun::AfterClose() {
  const TModemState& modem = m_sequencer.Modem;
  const auto slot = static_cast<std::size_t>(m_options.Slot);
  const TFlashOutcome& outcome = m_sequencer.Outcome;
  if (!outcome.Begun()) {
    // The port answered as a modem when it was asked for its identification.
    if (modem.IdentificationAsked[slot] == 1) {
      Finish(BatchEvent::NotFlashable,
             QStringLiteral("the modem answered ATI3 with \"%1\", not \"%2\"")
                 .arg(FromWindows1252(modem.Identification[slot]),
                      FromWindows1252(m_sequencer.Trailer.Ati3Response)));
    } else {
      Finish(BatchEvent::NoModem, MessageText(RowNoModemFound) + Diagnosis());
    }
    return;
  }
  const TFlashJudgement judged = Judge(outcome);
  switch (judged) {
    case TFlashJudgement::NotFlashed:
      Finish(BatchEvent::Failed,
             (outcome.End == TFlashEnd::ReleaseDamaged
                  ? QStringLiteral("the release is damaged: nothing was sent")
                  : QStringLiteral("the port could not be used for the country check")) +
                 Diagnosis());
      return;
    case TFlashJudgement::Failed:
      Finish(BatchEvent::Failed, BatchEvent::FailureReason(outcome));
      return;
    case TFlashJudgement::Good:
    case TFlashJudgement::Unconfirmed:
      Verify(judged);
      return;
  }
}

void TPortRun::DryRunResult() {
  const TReleaseReport report = CheckProgramRelease(m_sequencer.OwnPath);
  if (!report.Ok) {
    Finish(BatchEvent::Failed, QStringLiteral("the release is damaged: ") +
                                   report.Faults.join(QStringLiteral("; ")) +
                                   QStringLiteral(". A real run would send nothing."));
    return;
  }
  const TFlashOutcome& o = m_sequencer.Outcome;
  QStringList images;
  if (o.Boot.InRelease) images << QStringLiteral("the boot image");
  if (o.Main.InRelease) images << QStringLiteral("the main image");
  const auto& t = m_sequencer.Trailer;
  Finish(BatchEvent::Ready,
         QStringLiteral("country %1 passed; a real run would flash %2%3 and rewrite the settings")
             .arg(QString::fromLatin1(m_sequencer.Modem.CountryMatched.isEmpty()
                                          ? QByteArray("(not asked)")
                                          : m_sequencer.Modem.CountryMatched),
                  images.join(QStringLiteral(" and ")),
                  t.IgnoreModel || images.isEmpty()
                      ? QString()
                      : QStringLiteral(" where the boot loader's model asks for it")));
}

// The modem is asked as the detection asks it: a boot loader that answers is told to start the
// modem code (a flash that found the main code current leaves the modem there), then the
// running modem names itself.
void TPortRun::Verify(TFlashJudgement judged) {
  const QByteArray wanted = m_sequencer.Trailer.Ati3Response;
  m_link.WaitMs(Ms(RestartPause));
  if (m_stopSignal != 0) return;
  m_link.SetComNumber(m_options.Slot);
  const char* result = BatchEvent::Unverified;
  QString reason;
  try {
    m_link.SetOpen(true);
    int attention = 0;
    for (int i = 0; i < AttentionTries && attention == 0 && m_stopSignal == 0; ++i) {
      m_link.SendString(AttentionCommand);
      attention = m_link.WaitForAnswer(AttentionAnswers, AnswerTicks);
    }
    int started = 1;
    if (attention == 2) {
      m_link.WaitMs(Ms(PauseBetweenQuestions));
      m_link.SendString(StartCodeCommand);
      started = m_link.WaitForAnswer(StartCodeAnswers, StartCodeTicks);
      if (started == 1) m_link.WaitMs(Ms(PauseWhileCodeStarts));
    }
    if (attention == 0) {
      reason = QStringLiteral("the modem did not answer AT after its restart");
    } else if (started != 1) {
      m_identAfter = QStringLiteral("Boot>");
      if (started == 0) {
        reason = QStringLiteral(
            "the restarted modem sits in its boot loader, which does not answer the start "
            "command");
      } else {
        result = BatchEvent::Failed;
        reason = QStringLiteral(
                     "the restarted modem sits in its boot loader, which reports the modem code "
                     "%1")
                     .arg(started == 2 ? QStringLiteral("corrupt") : QStringLiteral("missing"));
      }
    } else {
      m_link.WaitMs(Ms(PauseBetweenQuestions));
      m_link.SendString(IdentifyCommand);
      const int known = m_link.WaitForAnswer(wanted, AnswerTicks);
      QByteArray answer = m_link.LastWaitTaken();
      if (known != 0) {
        // The wait ends at the text it looks for; the rest of the modem's line follows.
        m_link.WaitForAnswer(LineEnd, LineRestTicks);
        answer += m_link.LastWaitTaken();
      }
      m_identAfter = BatchEvent::Answer(answer, IdentifyCommand);
      if (known == 0) {
        reason = m_identAfter.isEmpty()
                     ? QStringLiteral("the restarted modem did not answer ATI3")
                     : QStringLiteral("the restarted modem answered ATI3 with \"%1\", not \"%2\"")
                           .arg(m_identAfter, FromWindows1252(wanted));
      } else if (judged == TFlashJudgement::Good) {
        result = BatchEvent::Verified;
        reason = QStringLiteral("the restarted modem answers as \"%1\"").arg(m_identAfter);
      } else {
        const TFlashOutcome& o = m_sequencer.Outcome;
        reason = QStringLiteral(
                     "the boot loader gave no verdict on the %1; the restarted modem answers as "
                     "\"%2\"")
                     .arg(o.Boot.Sent && o.Boot.Verdict == TImageVerdict::None
                              ? QStringLiteral("boot image")
                              : QStringLiteral("main image"),
                          m_identAfter);
      }
    }
  } catch (const ESerialError& e) {
    reason =
        QStringLiteral("the port could not be opened again: ") + QString::fromLocal8Bit(e.what());
  }
  m_link.SetOpen(false);
  if (m_stopSignal != 0) return;
  Finish(result, reason);
}

void TPortRun::AddReleaseFields(QJsonObject& result) {
  TCheckedRelease checked = m_sequencer.Release;
  const auto& t = m_sequencer.Trailer;
  if (!checked.Done && !m_sequencer.OwnPath.isEmpty()) {
    try {
      TFile program = TFile::OpenRead(m_sequencer.OwnPath);
      const TReleaseLayout layout = TReleaseLayout::Of(program, t.BootLength, t.MainLength);
      if (t.BootLength > 0)
        checked.Images.push_back(CheckImage(program, layout, TReleaseImage::Boot));
      if (t.MainLength > 0)
        checked.Images.push_back(CheckImage(program, layout, TReleaseImage::Main));
    } catch (const std::exception&) {
      // The digests stay empty; the release's fault is the flash's own result.
    }
  }
  const auto digest = [&](TReleaseImage image) {
    const TImageCheck* check = checked.Find(image);
    return check && check->Ok() ? QString::fromLatin1(check->ExpandedDigest.toHex()) : QString();
  };
  QJsonArray countries;
  for (int n = 0; n < CountryCount; ++n) {
    if (t.AllowedCountries[static_cast<std::size_t>(n)])
      countries.append(QString::number(n).rightJustified(3, QLatin1Char('0')));
  }
  result.insert(QStringLiteral("release"), FromWindows1252(t.Ati3Response));
  result.insert(QStringLiteral("language"), TrailerLanguageName(t.TrailerLanguage));
  result.insert(QStringLiteral("countries"), countries);
  result.insert(QStringLiteral("boot_model"), FromWindows1252(t.BootModel));
  result.insert(QStringLiteral("main_model"), FromWindows1252(t.MainModel));
  result.insert(QStringLiteral("boot_digest"), digest(TReleaseImage::Boot));
  result.insert(QStringLiteral("main_digest"), digest(TReleaseImage::Main));
  result.insert(QStringLiteral("version"), QString::fromLatin1(HtVersion));
}

void TPortRun::Finish(const char* result, const QString& reason) {
  if (m_finished) return;
  m_finished = true;
  m_timer.stop();
  const TFlashOutcome& outcome = m_sequencer.Outcome;
  const auto slot = static_cast<std::size_t>(m_options.Slot);
  QJsonObject event = Event(BatchEvent::Result);
  event.insert(QStringLiteral("result"), QString::fromLatin1(result));
  event.insert(QStringLiteral("reason"),
               BatchEvent::NamePort(reason.trimmed(), m_options.Slot, m_options.Label));
  event.insert(QStringLiteral("duration"), double(m_clock.elapsed()) / 1000.0);
  event.insert(QStringLiteral("adapter_serial"), m_adapterSerial);
  event.insert(QStringLiteral("ident_before"),
               FromWindows1252(m_sequencer.Modem.Identification[slot]));
  event.insert(QStringLiteral("ident_after"), m_identAfter);
  event.insert(QStringLiteral("country"), QString::fromLatin1(m_sequencer.Modem.CountryMatched));
  event.insert(QStringLiteral("images"), BatchEvent::Images(outcome));
  event.insert(QStringLiteral("left_in_boot_loader"),
               outcome.Begun() ? QJsonValue(outcome.InBootLoader) : QJsonValue());
  event.insert(QStringLiteral("end"), QString::fromLatin1(EndName(outcome.End)));
  // Who vouches for the country: the modem's own answer, or the record of an unfinished flash.
  const bool byRecord = m_sequencer.CountryFromRecord;
  event.insert(QStringLiteral("country_source"), byRecord ? QStringLiteral("record")
                                                 : m_sequencer.Modem.CountryMatched.isEmpty()
                                                     ? QString()
                                                     : QStringLiteral("modem"));
  if (byRecord)
    event.insert(QStringLiteral("reason"),
                 event.value(QStringLiteral("reason")).toString() +
                     QStringLiteral(" (the record of an unfinished flash, not the modem, vouches "
                                    "for its country %1)")
                         .arg(QString::fromLatin1(m_sequencer.Modem.CountryMatched)));
  AddReleaseFields(event);
  Emit(event);
  const bool good =
      qstrcmp(result, BatchEvent::Verified) == 0 || qstrcmp(result, BatchEvent::Ready) == 0;
  m_exitStatus = good ? 0 : 1;
  QCoreApplication::exit(m_exitStatus);
}

QJsonObject TPortRun::Event(const char* kind) const {
  QJsonObject event = BatchEvent::Make(kind, m_options.Label, m_options.Device);
  event.insert(QStringLiteral("step"), int{m_sequencer.FlashStep});
  return event;
}

void TPortRun::Emit(const QJsonObject& event) {
  const QByteArray line = BatchEvent::Line(event);
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
  std::fflush(stdout);
}

// ---- The host

void TPortRun::LogEvent(const QString& text) {
  QJsonObject event = Event(BatchEvent::Log);
  event.insert(QStringLiteral("text"), BatchEvent::NamePort(text, m_options.Slot, m_options.Label));
  Emit(event);
}

void TPortRun::ReadCommandLine() {
  m_sequencer.OwnPath = QCoreApplication::applicationFilePath();
  m_sequencer.DebugMode = m_options.Verbose ? 1 : 0;
}

QString TPortRun::RetryAdvice() const {
  return QStringLiteral("run the command again");
}

bool TPortRun::BoxTicked(int port) const {
  return port == m_options.Slot &&
         m_sequencer.Modem.PortFlashable[static_cast<std::size_t>(port)] == 1;
}

void TPortRun::SetFlashStep(std::uint16_t step) {
  m_sequencer.FlashStep = step;
}

void TPortRun::StartTimer() {
  if (m_finished || m_stopSignal != 0 || m_refused) return;
  m_timer.start();
}

void TPortRun::StopTimer() {
  m_timer.stop();
}

bool TPortRun::FinishThroughRecord(int, const TFlashRecord& record) {
  if (m_options.FinishUnfinished) return true;
  m_recordHint =
      QStringLiteral(
          " A record of an unfinished flash on %1 vouches for country %2 of a modem on "
          "this port; %3 finishes that modem through it.")
          .arg(record.CountryChecked.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")),
               QString::fromLatin1(record.Country), QLatin1String(FinishUnfinishedSwitch));
  return false;
}

void TPortRun::SetGaugeMax(std::int32_t max) {
  m_total = max;
  m_sent = 0;
  m_image =
      m_sequencer.FlashStep == StepUploadMain ? QStringLiteral("main") : QStringLiteral("boot");
  m_sinceProgress.invalidate();
  EmitProgress(true);
}

void TPortRun::SetGaugeProgress(std::int64_t progress) {
  const std::uint16_t step = m_sequencer.FlashStep;
  if (step != StepUploadBoot && step != StepUploadMain) return;
  m_sent = progress;
  EmitProgress(false);
}

void TPortRun::EmitProgress(bool force) {
  if (!force && m_sinceProgress.isValid() && m_sinceProgress.elapsed() < ProgressInterval.count())
    return;
  m_sinceProgress.start();
  QJsonObject event = Event(BatchEvent::Progress);
  event.insert(QStringLiteral("image"), m_image);
  event.insert(QStringLiteral("sent"), qint64(m_sent));
  event.insert(QStringLiteral("total"), qint64(m_total));
  Emit(event);
}

void TPortRun::ShowErrorBox(const QString&, const QString& text) {
  m_refusal = text;
}

void TPortRun::CloseMainWindow() {
  // The refusal ends this port's run; the step in hand finishes without starting another.
  m_refused = true;
  m_station.Stop();
}

// ---- The process

int RunPortProcess(int argc, char* argv[], const QStringList& arguments) {
  QString error;
  const auto options = ParsePortRunOptions(arguments, error);
  if (!options) {
    std::fprintf(stderr, "htflash: %s\n", qPrintable(error));
    return 2;
  }
  // This process sees its own port alone, under the COM number the sequencer knows it by.
  for (int n = 1; n <= 4; ++n) {
    qputenv(QByteArray("HTFLASH_COM") + QByteArray::number(n),
            n == options->Slot ? QFile::encodeName(options->Device) : QByteArray(NoDeviceKeyword));
  }
  QCoreApplication application(argc, argv);
  TStopSignals stop;
  int status = 1;
  {
    TPortRun run(*options);
    QObject::connect(&stop, &TStopSignals::Stopping, &run,
                     [&run](int signal) { run.Stop(signal); });
    run.Start();
    application.exec();
    status = run.ExitStatus();
    if (stop.Received() != 0) run.CleanUp();
  }
  if (stop.Received() != 0) stop.EndBySignal();
  return status;
}
