#include "batch/PortRun.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <exception>

#include "batch/BatchEvents.h"
#include "messages/Codepage.h"
#include "messages/Diagnostics.h"
#include "messages/FlashSteps.h"
#include "messages/MessageTable.h"
#include "modem/PortChoice.h"
#include "payload/FileIo.h"
#include "payload/Release.h"
#include "payload/WorkFiles.h"
#include "services/StopSignals.h"

namespace {

using std::chrono::milliseconds;

constexpr auto TimerInterval = milliseconds(200);
constexpr auto ProgressInterval = milliseconds(1000);
// The settings rewrite ends with a reset; the modem takes its time to come up again.
constexpr auto RestartPause = milliseconds(3000);
constexpr auto PauseBetweenQuestions = milliseconds(100);
constexpr int AttentionTries = 3;
constexpr int AnswerTicks = 36;

const QByteArray AttentionCommand = "AT\r";
const QByteArray AttentionAnswers = "OK^Boot>";
const QByteArray IdentifyCommand = "ATI3\r";

// Catalogue rows this host reads or leaves out.
enum : int {
  RowPressFlash = 1,
  RowChooseModem = 2,
  RowInstallModem = 4,
  RowProgrammingFailed = 9,
  RowUploadFailed = 16,
  RowNoUpdateNeeded = 21,
  RowModemFound = 34,
  RowNotA = 36,
  RowComplete = 14,
  RowFailure = 13,
};

bool IsRow(const QString& text, int row) {
  return text == MessageText(row);
}

}  // namespace

TPortRun::TPortRun(TPortRunOptions options)
    : m_options(std::move(options)),
      m_protocol(m_link),
      m_sequencer(*this, m_link, m_upload),
      m_upload(m_link, m_protocol, *this, m_sequencer.DebugMode) {
  SerialLink::SetTerminating(false);
  m_sequencer.Records = &m_records;
  m_sequencer.PortGuard = &m_guard;
  m_timer.setInterval(TimerInterval);
  connect(&m_timer, &QTimer::timeout, this, &TPortRun::Tick);

  const auto guarded = [this](auto&& handler) {
    try {
      handler();
    } catch (const std::exception& e) {
      Finish(BatchEvent::Failed, QString::fromLocal8Bit(e.what()));
    }
  };
  connect(&m_protocol, &TAsciiProtocol::ProtocolStatus, this, [this, guarded](std::uint16_t o) {
    guarded([&] { m_upload.ApdProtocol1ProtocolStatus(o); });
  });
  connect(&m_protocol, &TAsciiProtocol::ProtocolFinish, this, [this, guarded](std::int32_t e) {
    guarded([&] { m_upload.ApdProtocol1ProtocolFinish(e); });
  });
  connect(&m_protocol, &TAsciiProtocol::ProtocolError, this, [this, guarded](std::int32_t e) {
    guarded([&] { m_upload.ApdProtocol1ProtocolError(e); });
  });
  connect(&m_link, &SerialLink::TriggerAvail, this, [this, guarded](std::uint16_t n) {
    guarded([&] { m_upload.ApdComPort1TriggerAvail(n); });
  });
  connect(&m_link, &SerialLink::TriggerData, this, [this, guarded](std::uint16_t h) {
    guarded([&] { m_upload.ApdComPort1TriggerData(h); });
  });
  connect(&m_link, &SerialLink::LineError, this,
          [this](const QString& reason) { m_lineError = reason; });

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
  m_sequencer.FlashStep = StepStartup;
  m_timer.start();
}

void TPortRun::Stop(int signal) {
  if (m_finished) return;
  m_stopSignal = signal;
  SerialLink::SetTerminating(true);
  m_timer.stop();
  // A step in hand returns from its wait and finishes first; between steps (an upload runs on
  // events alone) the port ends here.
  if (!m_inStep) Finish(BatchEvent::Failed, QStringLiteral("stopped by signal %1").arg(signal));
}

void TPortRun::CleanUp() {
  m_link.SetOpen(false);
  RemoveWorkFiles();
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
  if (m_options.DryRun && m_flashBegun && (step == StepCutBoot || step == StepCutMain)) {
    // The country check has passed; what follows would enter the boot loader.
    m_timer.stop();
    DryRunResult();
    return;
  }
  const std::uint16_t running = step;
  if (running == StepReadyBoot || running == StepReadyMain) m_enteredLoader = true;
  if (running == StepRewriteNvram) m_reachedRewrite = true;
  if (running == StepBeginFlash) m_flashBegun = true;
  m_inStep = true;
  m_sequencer.Timer1Timer();
  m_inStep = false;

  if (m_stopSignal != 0) {
    Finish(BatchEvent::Failed, QStringLiteral("stopped by signal %1").arg(m_stopSignal));
  } else if (m_refused) {
    m_timer.stop();
    Finish(BatchEvent::Refused, m_refusal + Diagnosis());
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
  m_sequencer.FlashStep = StepBeginFlash;
  StartTimer();
}

QString TPortRun::Diagnosis() const {
  if (m_lastDiagnostic.isEmpty()) return {};
  QString why = m_lastDiagnostic;
  if (why.startsWith(QLatin1String("htflash: "))) why.remove(0, 9);
  return QStringLiteral(" (") + why + QLatin1Char(')');
}

void TPortRun::AfterClose() {
  if (!m_flashBegun) {
    const bool answered = m_caption.startsWith(MessageText(RowNotA));
    Finish(answered ? BatchEvent::NotFlashable : BatchEvent::NoModem,
           (m_caption.isEmpty() ? MessageText(35) : m_caption) +
               (answered ? QStringLiteral(" It answered ATI3 with \"%1\".").arg(m_identBefore)
                         : Diagnosis()));
    return;
  }
  QString line =
      m_lineError.isEmpty() ? QString() : QStringLiteral(" The line failed: ") + m_lineError;
  // A line that failed on the way failed the flash, whatever the steps read from it after.
  if (m_badVerdict || !m_lineError.isEmpty() || (!m_reachedRewrite && !m_mainCurrent)) {
    Finish(BatchEvent::Failed, m_lastLog + line);
    return;
  }
  Verify();
}

void TPortRun::DryRunResult() {
  const TReleaseReport report = CheckProgramRelease(m_sequencer.OwnPath);
  if (!report.Ok) {
    Finish(BatchEvent::Failed, QStringLiteral("the release is damaged: ") +
                                   report.Faults.join(QStringLiteral("; ")) +
                                   QStringLiteral(". A real run would send nothing."));
    return;
  }
  const auto& t = m_sequencer.Trailer;
  const bool boot = t.BootLength > 0 && (!t.BootModel.isEmpty() || t.IgnoreModel);
  const bool main = t.MainLength > 0;
  QStringList images;
  if (boot) images << QStringLiteral("the boot image");
  if (main) images << QStringLiteral("the main image");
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

void TPortRun::Verify() {
  const QByteArray wanted = m_sequencer.Trailer.Ati3Response;
  m_link.WaitMs(static_cast<std::uint16_t>(RestartPause.count()));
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
    if (attention == 0) {
      reason = QStringLiteral("the modem did not answer AT after its restart");
      m_identAfter = BatchEvent::Answer(m_link.LastWaitTaken(), AttentionCommand);
    } else if (attention == 2) {
      reason =
          QStringLiteral("the boot loader answered AT (\"Boot>\"): the modem code did not start");
      m_identAfter = QStringLiteral("Boot>");
    } else {
      m_link.WaitMs(static_cast<std::uint16_t>(PauseBetweenQuestions.count()));
      m_link.SendString(IdentifyCommand);
      const int known = m_link.WaitForAnswer(wanted, AnswerTicks);
      QByteArray answer = m_link.LastWaitTaken();
      if (known != 0) {
        // The wait ends at the text it looks for; the rest of the modem's line follows.
        m_link.WaitMs(static_cast<std::uint16_t>(PauseBetweenQuestions.count()));
        for (char c = m_link.ReadChar(); c != 0 && c != '\r' && c != '\n'; c = m_link.ReadChar())
          answer.append(c);
      }
      m_identAfter = BatchEvent::Answer(answer, IdentifyCommand);
      if (known != 0) {
        result = BatchEvent::Verified;
        reason = QStringLiteral("the restarted modem answers as \"%1\"").arg(m_identAfter);
      } else {
        reason = QStringLiteral("the restarted modem answered ATI3 with \"%1\", not \"%2\"")
                     .arg(m_identAfter, FromWindows1252(wanted));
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
  if (!checked.Done && !m_sequencer.OwnPath.isEmpty()) {
    try {
      TFile program = TFile::OpenRead(m_sequencer.OwnPath);
      const auto& t = m_sequencer.Trailer;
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
  result.insert(QStringLiteral("release"), FromWindows1252(m_sequencer.Trailer.Ati3Response));
  result.insert(QStringLiteral("boot_digest"), digest(TReleaseImage::Boot));
  result.insert(QStringLiteral("main_digest"), digest(TReleaseImage::Main));
}

void TPortRun::Finish(const char* result, const QString& reason) {
  if (m_finished) return;
  m_finished = true;
  m_timer.stop();
  QJsonObject event = Event(BatchEvent::Result);
  event.insert(QStringLiteral("result"), QString::fromLatin1(result));
  event.insert(QStringLiteral("reason"), reason.trimmed());
  event.insert(QStringLiteral("duration"), double(m_clock.elapsed()) / 1000.0);
  event.insert(QStringLiteral("adapter_serial"), m_adapterSerial);
  event.insert(QStringLiteral("ident_before"), m_identBefore);
  event.insert(QStringLiteral("ident_after"), m_identAfter);
  event.insert(QStringLiteral("country"), QString::fromLatin1(m_sequencer.Modem.CountryMatched));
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
  // What the window asks of the person in front of it has no place here.
  if (IsRow(text, RowPressFlash) || IsRow(text, RowChooseModem) || IsRow(text, RowInstallModem))
    return;
  if (IsRow(text, RowProgrammingFailed) || IsRow(text, RowUploadFailed)) m_badVerdict = true;
  if (text.startsWith(MessageText(RowNoUpdateNeeded)) && text.endsWith(QLatin1String("(2)")))
    m_mainCurrent = true;
  if (!IsRow(text, RowComplete) && !IsRow(text, RowFailure)) m_lastLog = text;
  QJsonObject event = Event(BatchEvent::Log);
  event.insert(QStringLiteral("text"), text);
  Emit(event);
}

void TPortRun::ReadCommandLine() {
  m_sequencer.OwnPath = QCoreApplication::applicationFilePath();
  m_sequencer.DebugMode = 0;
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

void TPortRun::SetPortCaption(int port, const QString& caption) {
  if (port != m_options.Slot) return;
  m_caption = caption;
  // The probe's last question was ATI3 when it names the modem, or names what it is not.
  if (caption.startsWith(MessageText(RowNotA)) || caption.endsWith(MessageText(RowModemFound)))
    m_identBefore = BatchEvent::Answer(m_link.LastWaitTaken(), IdentifyCommand);
}

void TPortRun::TickPortBox(int) {}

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
  SerialLink::SetTerminating(true);
  m_timer.stop();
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
