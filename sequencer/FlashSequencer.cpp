#include "sequencer/FlashSequencer.h"

#include <QFileInfo>
#include <chrono>
#include <cstdio>

#include "messages/Codepage.h"
#include "messages/Diagnostics.h"
#include "messages/MessageTable.h"
#include "modem/ModemDialogue.h"
#include "modem/ModemOps.h"
#include "modem/PortChoice.h"
#include "modem/SerialLink.h"
#include "modem/Upload.h"
#include "payload/WorkFiles.h"
#include "sequencer/FlashRecords.h"
#include "sequencer/FlashSteps.h"
#include "sequencer/PortGuard.h"
#include "sequencer/SequencerHost.h"

namespace {

using ModemDialogue::Pause;
using std::chrono::milliseconds;

constexpr auto StartupPause = milliseconds(500);
constexpr auto BootSkipBeforeStart = milliseconds(500);
constexpr auto BootVerdictPause = milliseconds(1000);
constexpr auto MainVerdictPause = milliseconds(5000);

constexpr std::int32_t FlashBaud = 115200;
// StartModemCode's answers, as WaitForAnswer numbers them in "OK^Starting^Corrupt".
constexpr int StartAnswerCommandMode = 1;
constexpr int StartAnswerStarting = 2;
constexpr int StartAnswerCorrupt = 3;

}  // namespace

TFlashSequencer::TFlashSequencer(TSequencerHost& host, SerialLink& link, TUpload& upload,
                                 TStepTimer& timer)
    : m_host(host), m_link(link), m_upload(upload), m_timer(timer) {}

void TFlashSequencer::ResetForShow() {
  FlashStep = 0;
  Modem.ModemsFound = 0;
  Modem.TargetPort = 0;
  Modem.PortPresent = {};
  Modem.PortFlashable = {};
  Modem.PortInBootLoader = {};
  Modem.CountryCheckDone = 0;
  Modem.Identification = {};
  Modem.IdentificationAsked = {};
  Outcome = {};
}

void TFlashSequencer::ResetForStartOver() {
  ResetForShow();
  Modem.CountryMismatch = 0;
}

void TFlashSequencer::Timer1Timer() {
  // Once the run is ending no step may start.
  if (m_link.Stopped()) return;
  if (m_stepRunning) return;
  // Cleared also when a step fails: the sequencer halts there, and a later button may still
  // start it again.
  struct TStepGuard {
    bool& running;
    explicit TStepGuard(bool& flag) : running(flag) { running = true; }
    ~TStepGuard() { running = false; }
    TStepGuard(const TStepGuard&) = delete;
    TStepGuard& operator=(const TStepGuard&) = delete;
  } guard(m_stepRunning);
  switch (FlashStep) {
    case StepStartup:
      Step0();
      break;
    case StepProbeCom1:
    case 2:
    case 3:
    case StepProbeCom4:
      StepProbe(FlashStep);
      break;
    case StepSummary:
      Step5();
      break;
    case StepIdle:
      Step20();
      break;
    case StepBeginFlash:
      Step21();
      break;
    case StepCutBoot:
      StepCut(1);
      break;
    case StepExpandBoot:
      StepExpand(1);
      break;
    case StepReadyBoot:
      StepReady(1);
      break;
    case StepUploadBoot:
      StepUpload(1);
      break;
    case StepVerdictBoot:
      Step40();
      break;
    case StepBetweenImages:
      Step50();
      break;
    case StepCutMain:
      StepCut(2);
      break;
    case StepExpandMain:
      StepExpand(2);
      break;
    case StepReadyMain:
      StepReady(2);
      break;
    case StepUploadMain:
      StepUpload(2);
      break;
    case StepVerdictMain:
      Step70();
      break;
    case StepRewriteNvram:
      Step90();
      break;
    case StepFailure:
      Step95();
      break;
    case StepClose:
      Step99();
      break;
    default:
      break;  // a value without a step leaves everything as it is
  }
}

TModemContext TFlashSequencer::ModemContext() {
  return {m_link, Modem, Targets, m_host};
}

TPayloadSource TFlashSequencer::PayloadSource() const {
  return {OwnPath, Trailer.BootLength, Trailer.MainLength, DebugMode == 1, Trailer.Digests};
}

void TFlashSequencer::Advance(std::uint16_t next) {
  FlashStep = next;
  m_timer.StartTimer();
}

void TFlashSequencer::UsePortOnly(int com, const TLineAddress& line) {
  TPortChoice choice;
  choice.coms[static_cast<std::size_t>(com - 1)].line = line;
  m_onlyChoice = choice;
}

void TFlashSequencer::UploadEnded(int image) {
  Advance(image == 1 ? StepVerdictBoot : StepVerdictMain);
}

void TFlashSequencer::LockControls() {
  m_host.SetQuitEnabled(false);
  m_host.SetFlashEnabled(false);
  m_host.SetStartOverEnabled(false);
  for (int port = 1; port <= 4; ++port) m_host.SetBoxEnabled(port, false);
}

std::uint8_t TFlashSequencer::TickedPort() const {
  std::uint8_t target = Modem.TargetPort;
  for (int port = 1; port <= 4; ++port) {
    if (m_host.BoxTicked(port)) target = static_cast<std::uint8_t>(port);
  }
  return target;
}

void TFlashSequencer::LogRow(int row) {
  m_host.LogEvent(MessageText(row));
}

void TFlashSequencer::Step0() {
  // A new detection: the ports are claimed anew as each is probed.
  if (PortGuard) PortGuard->ReleaseAll();
  RemoveWorkFiles();
  m_timer.StopTimer();
  m_host.ReadCommandLine();
  if (!ReadPayloadTrailer(OwnPath, PayloadTrailer)) {
    // The program still starts, with whatever the trailer buffer holds (empty fields and
    // English at the first start); support needs to know why.
    const QFileInfo own(OwnPath);
    const char* why = !own.exists()              ? "does not exist"
                      : !own.isReadable()        ? "cannot be read"
                      : own.size() < TrailerSize ? "is shorter than the 193-byte payload trailer"
                                                 : "could not be read to its end";
    Diagnose(QStringLiteral("htflash: no payload trailer: the program file %1 %2")
                 .arg(OwnPath, QString::fromLatin1(why)));
  }
  const TTrailerFields parsed = ParseTrailer(PayloadTrailer);
  ApplyTrailer(parsed, Trailer, m_host);
  Targets.Ati3Response = Trailer.Ati3Response;
  Targets.BootModel = Trailer.BootModel;
  Targets.MainModel = Trailer.MainModel;
  Targets.IgnoreModel = Trailer.IgnoreModel;
  Targets.AllowedCountries = Trailer.AllowedCountries;

  m_host.LogEvent(FromWindows1252(Trailer.Ati3Response) + MessageText(RowInitialized));
  if (DebugMode == 1) DumpTrailer(Trailer, m_host);
  ChooseComPorts();
  Pause(m_link, StartupPause);
  Advance(StepProbeCom1);
}

// Adapters come and go between detections, so the ports are chosen afresh each time; what was
// chosen goes to standard error and the support log, and each port line shows it when pointed at.
void TFlashSequencer::ChooseComPorts() {
  m_portChoice = m_onlyChoice ? *m_onlyChoice : ChooseComPortsNow();
  m_link.SetPorts(m_portChoice.Lines());
  m_link.SetRetryAdvice(m_host.RetryAdvice());
  m_host.ShowPortChoice(m_portChoice);
}

void TFlashSequencer::StepProbe(int port) {
  m_timer.StopTimer();
  if (PortGuard) PortGuard->Claim(port);
  TModemContext c = ModemContext();
  // A line may say more of itself once it is open (a network serial server says what it is): the
  // choice is shown again with what it said.
  const QString before = DescribeCom(m_portChoice, port);
  ProbePort(c, port);
  // The next port's probe is due before this port closes.
  Advance(static_cast<std::uint16_t>(port + 1));
  m_link.SetOpen(false);
  if (DescribeCom(m_portChoice, port) != before) m_host.ShowPortChoice(m_portChoice);
}

void TFlashSequencer::Step5() {
  m_timer.StopTimer();
  if (DebugMode == 1) LogRow(RowDebugMode);
  if (Modem.ModemsFound > 0) {
    m_host.SetStartOverEnabled(true);
    m_host.UpdateFlashButton();
    FlashStep = StepIdle;
    for (int port = 1; port <= 4; ++port) {
      if (Modem.PortFlashable[port] == 1) {
        m_host.SetBoxEnabled(port, true);
      } else if (PortGuard) {
        // Only a port that may be flashed stays kept from other programs while the user
        // chooses.
        PortGuard->Release(port);
      }
    }
    m_host.LogAdvice(MessageText(Modem.ModemsFound == 1 ? RowPressFlash : RowChooseModem));
  } else {
    LogRow(RowNoModems);
    m_host.LogAdvice(MessageText(RowInstallModem));
    FlashStep = StepClose;
  }
  m_timer.StartTimer();
}

void TFlashSequencer::Step20() {
  m_timer.StopTimer();
}

void TFlashSequencer::Step21() {
  m_timer.StopTimer();
  LockControls();
  // A new flash: its release is checked anew at its first extraction.
  Release = {};
  CountryFromRecord = false;
  m_recordWritten = false;
  Modem.TargetPort = TickedPort();
  Outcome = {};
  Outcome.End = TFlashEnd::Running;
  Outcome.InBootLoader = Modem.PortInBootLoader[Modem.TargetPort] == 1;
  Outcome.Boot.InRelease =
      Trailer.BootLength > 0 && (!Trailer.BootModel.isEmpty() || Trailer.IgnoreModel);
  Outcome.Main.InRelease = Trailer.MainLength > 0;
  if (PortGuard) PortGuard->Claim(Modem.TargetPort);
  TModemContext c = ModemContext();
  // A boot loader cannot be asked for the country; a record's answer may stand for it.
  const bool byRecord = PassByRecord(c);
  // A stop while the person was asked: the program is ending, nothing more goes to the modem.
  if (m_link.Stopped()) return;
  if (!byRecord) {
    m_countryChecked = QDateTime::currentDateTimeUtc();
    if (!CheckCountry(c)) {
      // The port could not be used, so the modem was never asked and is not refused: the
      // flash ends at the closing step, where "&Quit" and "&Start Over" work again.
      Outcome.End = TFlashEnd::PortUnusable;
      Advance(StepClose);
      return;
    }
    // A stop in the middle of the questions: the silence it left says nothing about the
    // modem's country, and nothing more goes to the modem.
    if (m_link.Stopped()) return;
  }
  if (!(Modem.CountryCheckDone == 1 && Modem.CountryMismatch == 0)) {
    Outcome.End = TFlashEnd::Refused;
    RefuseModem(c);
  }
  FlashStep = Outcome.Boot.InRelease ? StepCutBoot : StepCutMain;
  // A refused modem ends the run: no further tick may run.
  if (Outcome.End != TFlashEnd::Refused) m_timer.StartTimer();
}

void TFlashSequencer::StepCut(int image) {
  m_timer.StopTimer();
  const bool passed = image == 1 ? ExtractBootImage(PayloadSource(), Release, Image, m_host)
                                 : ExtractMainImage(PayloadSource(), Release, Image, m_host);
  LeadOnFromRelease(passed, image == 1 ? StepExpandBoot : StepExpandMain);
  m_timer.StartTimer();
}

void TFlashSequencer::StepExpand(int image) {
  m_timer.StopTimer();
  const bool passed = image == 1 ? ExpandBootImage(Release, Image, m_host)
                                 : ExpandMainImage(Release, Image, m_host);
  LeadOnFromRelease(passed, image == 1 ? StepReadyBoot : StepReadyMain);
  m_timer.StartTimer();
}

void TFlashSequencer::LeadOnFromRelease(bool passed, std::uint16_t next) {
  FlashStep = passed ? next : std::uint16_t{StepClose};
  if (!passed) Outcome.End = TFlashEnd::ReleaseDamaged;
}

void TFlashSequencer::StepReady(int image) {
  m_timer.StopTimer();
  if (image == 2) {
    // "&Quit" may have been enabled by the end of the boot image's upload.
    LockControls();
    Modem.TargetPort = TickedPort();
  }
  m_link.SetBaud(FlashBaud);
  TModemContext c = ModemContext();
  if (!EnterBootLoader(c)) {
    Outcome.End = TFlashEnd::NoBootLoader;
    if (image == 1) RemoveWorkFile(Image.HexWorkFile);
    Advance(StepClose);
    return;
  }
  Outcome.InBootLoader = true;
  TImageOutcome& sent = Outcome.Image(image);
  sent.Needed = CheckUpdateNeeded(c, image);
  if (!*sent.Needed) {
    RemoveWorkFile(Image.HexWorkFile);
    if (image == 2) {
      Outcome.End = TFlashEnd::MainCurrent;
      Advance(StepClose);
      return;
    }
    // The boot code is current: let the modem run its code again before the main image.
    Pause(m_link, BootSkipBeforeStart);
    StartCodeUnawaited();
    Advance(StepBetweenImages);
    return;
  }
  LearnBootLoader(c);
  RecordFlash();
  if (!StartHexProgramming(c)) {
    Outcome.End = TFlashEnd::NoProgramming;
    Advance(StepClose);
    return;
  }
  Advance(image == 1 ? StepUploadBoot : StepUploadMain);
  m_host.SetProgressVisible(true);
}

void TFlashSequencer::StepUpload(int image) {
  TImageOutcome& sent = Outcome.Image(image);
  sent.Sent = true;
  sent.Size = Image.ImageSize;
  // The upload runs on the transfer's events; its end leads on (UploadEnded).
  m_timer.StopTimer();
  m_upload.StartUpload(image, Image.HexWorkFile, Image.ImageSize);
}

void TFlashSequencer::VerdictAndStart(int image, milliseconds pause) {
  TImageOutcome& sent = Outcome.Image(image);
  sent.SentWhole = m_upload.SentWhole;
  sent.Bytes = m_upload.BytesSent;
  sent.SendTime = m_upload.SendTime;
  TModemContext c = ModemContext();
  switch (AwaitVerdict(c)) {
    case TVerdictAnswer::Programmed:
      sent.Verdict = TImageVerdict::Successful;
      break;
    case TVerdictAnswer::NotProgrammed:
      sent.Verdict = TImageVerdict::NoRxData;
      break;
    case TVerdictAnswer::Error:
      sent.Verdict = TImageVerdict::Error;
      break;
    case TVerdictAnswer::None:
      sent.Verdict = TImageVerdict::None;
      break;
  }
  Pause(m_link, pause);
  StartModemCode(c);
  switch (Modem.StartCodeAnswer) {
    case StartAnswerStarting:
      sent.Start = TStartAnswer::Starting;
      CodeStarted();
      break;
    case StartAnswerCommandMode:
      sent.Start = TStartAnswer::CommandMode;
      Outcome.InBootLoader = false;
      break;
    case StartAnswerCorrupt:
      sent.Start = TStartAnswer::Corrupt;
      break;
    default:
      sent.Start = TStartAnswer::None;
      break;
  }
}

void TFlashSequencer::StartCodeUnawaited() {
  TModemContext c = ModemContext();
  const bool starting = StartModemCodeUnawaited(c);
  Outcome.Boot.StartAwaited = false;
  Outcome.Boot.Start = starting ? TStartAnswer::Starting : TStartAnswer::None;
  if (starting) CodeStarted();
}

void TFlashSequencer::CodeStarted() {
  Outcome.InBootLoader = false;
  Modem.PortInBootLoader[Modem.TargetPort] = 0;
}

void TFlashSequencer::NoteLineFailure(const QString& reason) {
  if (Outcome.End == TFlashEnd::Running && Outcome.LineFailure.isEmpty())
    Outcome.LineFailure = reason;
}

void TFlashSequencer::NoteStopped() {
  if (Outcome.End == TFlashEnd::Running) Outcome.End = TFlashEnd::Stopped;
}

void TFlashSequencer::Step40() {
  m_timer.StopTimer();
  VerdictAndStart(1, BootVerdictPause);
  Pause(m_link, BootVerdictPause);
  if (Modem.BootLoaderAnswered == 1) {
    FlashStep = StepBetweenImages;
  } else {
    FlashStep = StepFailure;
    Outcome.End = TFlashEnd::CodeNotStarted;
    RemoveWorkFile(Image.HexWorkFile);
  }
  m_timer.StartTimer();
}

void TFlashSequencer::Step50() {
  m_timer.StopTimer();
  RemoveWorkFile(Image.HexWorkFile);
  if (Trailer.MainLength <= 0) Outcome.End = TFlashEnd::NoMainImage;
  FlashStep = Trailer.MainLength > 0 ? StepCutMain : StepClose;
  m_host.SetGaugeProgress(0);
  m_timer.StartTimer();
}

void TFlashSequencer::Step70() {
  m_timer.StopTimer();
  VerdictAndStart(2, MainVerdictPause);
  Advance(StepRewriteNvram);
}

void TFlashSequencer::Step90() {
  m_timer.StopTimer();
  RemoveWorkFile(Image.HexWorkFile);
  if (DebugMode == 1) LogRow(RowRewritingNvram);
  LogRow(RowResettingModem);
  TModemContext c = ModemContext();
  RewriteNvramTemplates(c);
  // On a line that failed on the way (a modem pulled during its main image) the steps go on
  // to here, but the rewrite reached no modem, or none that is known to have taken it.
  Outcome.End = m_link.LineFailed() ? TFlashEnd::LineFailed : TFlashEnd::SettingsRewritten;
  Advance(StepClose);
}

void TFlashSequencer::Step95() {
  m_timer.StopTimer();
  if (DebugMode == 1) LogRow(RowFailure);
  Advance(StepClose);
}

void TFlashSequencer::Step99() {
  FinishRecord();
  m_link.SetOpen(false);
  if (PortGuard) PortGuard->ReleaseAll();
  m_timer.StopTimer();
  m_host.SetStartOverEnabled(true);
  m_host.SetQuitEnabled(true);
  m_host.SetProgressVisible(false);
  m_host.SetGaugeProgress(0);
  LogRow(RowComplete);
}

bool TFlashSequencer::PassByRecord(TModemContext& c) {
  const int port = Modem.TargetPort;
  if (Records == nullptr || Modem.PortInBootLoader[static_cast<std::size_t>(port)] != 1)
    return false;
  const std::optional<TFlashRecord> record = Records->Find(port);
  if (!record) return false;
  const QString name = m_link.Line(port).Name;
  const auto notUsed = [&name](const QString& why) {
    Diagnose(QStringLiteral("htflash: %1: the record of an unfinished flash on this port is "
                            "not used: %2")
                 .arg(name, why));
  };
  const QString refusal = RecordRefusal(*record, Trailer.Ati3Response, Trailer.AllowedCountries,
                                        QDateTime::currentDateTimeUtc());
  if (!refusal.isEmpty()) {
    notUsed(refusal);
    return false;
  }
  // The port's identity is the adapter's, not the modem's: another modem in its boot loader on
  // the same adapter answers for the models its own code is of.
  try {
    AskBootLoaderModels(c);
  } catch (const ESerialError& e) {
    notUsed(QStringLiteral("the boot loader could not be asked: ") + QString::fromUtf8(e.what()));
    return false;
  }
  if (m_link.Stopped()) return false;
  if (Modem.BootLoaderAnswer != record->BootLoaderAnswer) {
    notUsed(QStringLiteral("the boot loader answers ATI0 with \"%1\", the modem the record was "
                           "made for answered \"%2\": this is another modem")
                .arg(QString::fromLatin1(Modem.BootLoaderAnswer),
                     QString::fromLatin1(record->BootLoaderAnswer)));
    return false;
  }
  // Only the person can tell that the modem in front of them is the one the record was made
  // for; without their word the modem is checked as any other.
  if (!m_host.FinishThroughRecord(port, *record)) {
    if (!m_link.Stopped())
      notUsed(QStringLiteral("finishing the modem through it was not agreed to"));
    return false;
  }
  Modem.CountryCheckDone = 1;
  Modem.CountryMismatch = 0;
  Modem.CountryCode = record->Country;
  Modem.CountryMatched = record->Country;
  m_countryChecked = record->CountryChecked;
  CountryFromRecord = true;
  Diagnose(
      QStringLiteral("htflash: the modem on %1 was left in its boot loader by an "
                     "unfinished flash on %2; its country %3 was checked then: the record "
                     "of that flash, not the modem, vouches for the country")
          .arg(name,
               record->CountryChecked.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")),
               QString::fromLatin1(record->Country)));
  return true;
}

void TFlashSequencer::LearnBootLoader(TModemContext& c) {
  if (!Trailer.IgnoreModel || Records == nullptr || m_recordWritten ||
      Modem.CountryMatched.isEmpty())
    return;
  AskBootLoaderModels(c);
}

void TFlashSequencer::RecordFlash() {
  // A release made for US/Canada alone takes a modem without its country: there is no answer
  // to keep, and such a release takes the modem in its boot loader anyway.
  if (Records == nullptr || m_recordWritten || Modem.CountryMatched.isEmpty()) return;
  TFlashRecord record;
  record.Country = Modem.CountryMatched;
  record.CountryChecked = m_countryChecked;
  record.Ati3Response = Trailer.Ati3Response;
  record.BootLoaderAnswer = Modem.BootLoaderAnswer;
  if (const TImageCheck* boot = Release.Find(TReleaseImage::Boot))
    record.BootDigest = boot->ExpandedDigest.toHex();
  if (const TImageCheck* main = Release.Find(TReleaseImage::Main))
    record.MainDigest = main->ExpandedDigest.toHex();
  Records->Write(Modem.TargetPort, record);
  m_recordWritten = true;
}

void TFlashSequencer::FinishRecord() {
  if (Records != nullptr && m_recordWritten && Judge(Outcome) == TFlashJudgement::Good)
    Records->Remove(Modem.TargetPort);
  m_recordWritten = false;
}
