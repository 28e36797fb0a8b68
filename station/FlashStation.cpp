#include "station/FlashStation.h"

#include <chrono>

#include "capture/CaptureFormat.h"
#include "messages/Codepage.h"
#include "payload/WorkFiles.h"
#include "sequencer/FlashSteps.h"
#include "sequencer/SequencerHost.h"
#include "station/PortCaptures.h"

namespace {

constexpr auto TimerInterval = std::chrono::milliseconds(200);

}  // namespace

TFlashStation::TFlashStation(TSequencerHost& host)
    : Protocol(Link),
      Sequencer(host, Link, Upload, *this),
      Upload(Link, Protocol, host, Sequencer.DebugMode),
      Records({}, [this](int com) { return Link.Line(com); }),
      Guard([this](int com) { return Link.Line(com); }),
      m_host(host),
      m_run([](const std::function<void()>& handler) { handler(); }) {
  Sequencer.Records = &Records;
  Sequencer.PortGuard = &Guard;
  Upload.Starting = [this](int image, const QString& hexWorkFile) {
    if (!m_captures) return;
    // The work file was held to the checked text's digest when it was expanded, a moment ago:
    // the capture takes that digest rather than make it again.
    const TImageCheck* checked =
        Sequencer.Release.Find(image == 1 ? TReleaseImage::Boot : TReleaseImage::Main);
    m_captures->BeginUpload(
        image == 1 ? QStringLiteral("boot") : QStringLiteral("main"), hexWorkFile,
        checked != nullptr && checked->Ok() ? checked->ExpandedDigest.toHex() : QByteArray());
  };
  Upload.Ended = [this](int image) {
    if (m_captures) m_captures->EndUpload();
    Sequencer.UploadEnded(image);
  };
  // Every row the log shows goes into the capture of the line in use as well.
  m_host.WatchLog([this](const QString& text) {
    if (m_captures) m_captures->NoteLogRow(text);
  });
  // Each step starts the timer as its last action and the next step is due a whole interval
  // later: a coarse timer would let it come up to a twentieth early.
  Timer.setTimerType(Qt::PreciseTimer);
  Timer.setInterval(TimerInterval);
  connect(&Timer, &QTimer::timeout, this, [this] {
    m_run([this] {
      try {
        Tick();
      } catch (...) {
        // The station halts at the step that failed; something else may start it again.
        Timer.stop();
        throw;
      }
    });
  });
  // A line that fails while a flash runs (a pulled adapter) is part of what the flash did.
  connect(&Link, &SerialLink::LineError, this,
          [this](const QString& reason) { Sequencer.NoteLineFailure(reason); });
}

TFlashStation::~TFlashStation() {
  m_host.WatchLog({});
}

void TFlashStation::RouteEvents(THandlerRunner run) {
  m_run = run;
  connect(&Protocol, &TAsciiProtocol::ProtocolStatus, this,
          [this, run](std::uint16_t options) { run([&] { ProtocolStatus(options); }); });
  connect(&Protocol, &TAsciiProtocol::ProtocolFinish, this,
          [this, run](std::int32_t code) { run([&] { ProtocolFinish(code); }); });
  connect(&Protocol, &TAsciiProtocol::ProtocolError, this,
          [this, run](std::int32_t code) { run([&] { ProtocolError(code); }); });
  connect(&Link, &SerialLink::TriggerAvail, this,
          [this, run](std::uint16_t count) { run([&] { TriggerAvail(count); }); });
  connect(&Link, &SerialLink::TriggerData, this,
          [this, run](std::uint16_t handle) { run([&] { TriggerData(handle); }); });
}

void TFlashStation::DriveOnly(int com, const TLineAddress& line) {
  m_onlyPort = com;
  Sequencer.UsePortOnly(com, line);
  std::array<TLineAddress, 4> lines;
  lines[static_cast<std::size_t>(com - 1)] = line;
  Link.SetPorts(lines);
}

void TFlashStation::StopBeforeBootLoader() {
  m_stopBeforeBootLoader = true;
}

void TFlashStation::KeepCaptures(const TCaptureSite& site) {
  m_captures = std::make_unique<TPortCaptures>(
      site, [this](TCaptureHeader& header) { ReleaseFacts(header); });
  Link.SetCaptures([this](const TLineAddress& line) { return m_captures->Opening(line); });
}

void TFlashStation::TakeReleaseCheck(const TCheckedRelease& checked) {
  m_releaseCheck = checked;
}

void TFlashStation::ReleaseFacts(TCaptureHeader& header) const {
  const TTrailerFields& t = Sequencer.Trailer;
  header.release = FromWindows1252(t.Ati3Response);
  header.language = QString::fromLatin1(LanguageCode(t.TrailerLanguage));
  // The flash's own check where it has made one, else the one made before the run.
  const TCheckedRelease& checked = Sequencer.Release.Done ? Sequencer.Release : m_releaseCheck;
  for (const TImageCheck& check : checked.Images) {
    if (!check.Ok()) continue;
    const bool boot = check.Image == TReleaseImage::Boot;
    header.images[boot ? QStringLiteral("boot") : QStringLiteral("main")] = {
        FromWindows1252(boot ? t.BootModel : t.MainModel), check.ExpandedSize,
        check.ExpandedDigest.toHex()};
  }
}

void TFlashStation::TakeCommandLine(const QString& ownPath, bool debugMode) {
  Sequencer.OwnPath = ownPath;
  if (debugMode) Sequencer.DebugMode = 1;
}

void TFlashStation::Show() {
  Sequencer.ResetForShow();
}

void TFlashStation::StartDetection() {
  Sequencer.FlashStep = StepStartup;
  m_endSaid = false;
  StartTimer();
}

void TFlashStation::StartOver() {
  Sequencer.ResetForStartOver();
  m_endSaid = false;
  StartTimer();
}

void TFlashStation::BeginFlash() {
  Sequencer.FlashStep = StepBeginFlash;
  m_endSaid = false;
  StartTimer();
}

void TFlashStation::Tick() {
  if (Stopped() || Sequencer.StepRunning()) return;
  std::uint16_t& step = Sequencer.FlashStep;
  // The other COM numbers belong to other stations: their probes are passed over.
  if (m_onlyPort != 0) {
    while (step >= StepProbeCom1 && step <= StepProbeCom4 && step != m_onlyPort) ++step;
  }
  if (m_stopBeforeBootLoader && Sequencer.Outcome.End == TFlashEnd::Running &&
      (step == StepCutBoot || step == StepCutMain)) {
    // The country check has passed; what follows would enter the boot loader.
    Timer.stop();
    SayEnded();
    return;
  }
  const std::uint16_t ran = step;
  if (m_captures) m_captures->NoteStep(ran, Link.Open());
  Sequencer.Timer1Timer();
  const bool refused = ran == StepBeginFlash && Sequencer.Outcome.End == TFlashEnd::Refused;
  if (Stopped() || refused || ran == StepClose) {
    SayEnded();
  } else if (ran == StepIdle) {
    emit DetectionEnded();
  }
}

void TFlashStation::Stop() {
  if (Stopped()) return;
  Link.Stop();
  Timer.stop();
  // The guard's own hook: a request to the bus in hand returns at once.
  Guard.Abort();
  Sequencer.NoteStopped();
  if (!Sequencer.StepRunning()) SayEnded();
}

void TFlashStation::SayEnded() {
  if (m_endSaid) return;
  m_endSaid = true;
  if (m_captures && Sequencer.Outcome.Begun()) {
    m_captures->NoteOutcome(Link.Line(Sequencer.Modem.TargetPort), OutcomeJson(Sequencer.Outcome));
  }
  emit Ended(Sequencer.Outcome);
}

void TFlashStation::ClosePort() {
  Link.SetOpen(false);
}

void TFlashStation::CleanUpAfterStop() {
  Link.SetOpen(false);
  RemoveWorkFiles();
}

void TFlashStation::StartTimer() {
  if (Stopped()) return;
  Timer.start();
  emit TimerStarted();
}

void TFlashStation::StopTimer() {
  Timer.stop();
}

bool TFlashStation::DetectionDone() const {
  return Sequencer.FlashStep > StepProbeCom4;
}

bool TFlashStation::ImageBeingSent() const {
  return Sequencer.FlashStep == StepUploadBoot || Sequencer.FlashStep == StepUploadMain;
}

TCheckedRelease TFlashStation::CheckedRelease() const {
  if (Sequencer.Release.Done) return Sequencer.Release;
  const TTrailerFields& t = Sequencer.Trailer;
  return CheckReleaseImages(Sequencer.OwnPath, t.BootLength, t.MainLength);
}

TRestartCheck TFlashStation::CheckAfterRestart() {
  TModemContext c{Link, Sequencer.Modem, Sequencer.Targets, m_host};
  return CheckRestartedModem(c, Sequencer.Modem.TargetPort);
}
