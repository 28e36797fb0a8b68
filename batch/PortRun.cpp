/*
 * Takes one modem port from detection to one result and reports the way there as event lines on
 * standard output. The station calls back when detection ends and when its run ends; those two
 * handlers choose between starting the flash, a stop, a refusal, a dry run's answer and the
 * judgement of a flash, and a flash that was not judged failed has its modem asked again. Every
 * path meets in Finish, which lets the first result through, writes it and leaves the event loop.
 * RunPortProcess checks the options before it builds anything, and turns that result into the
 * process's exit status.
 */
#include "batch/PortRun.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <cstdio>
#include <exception>
#include <functional>

#include "HtVersion.h"
#include "batch/BatchEvents.h"
#include "batch/BatchOptions.h"
#include "messages/Codepage.h"
#include "messages/Diagnostics.h"
#include "messages/MessageTable.h"
#include "payload/Release.h"
#include "payload/Trailer.h"
#include "services/StopSignals.h"
#include "services/SupportLog.h"

namespace {

constexpr auto ProgressInterval = std::chrono::milliseconds(1000);

}  // namespace

// The options are moved into m_options, so the body reads the member and not the parameter. The
// station gets this object as its host and calls back into it for log lines, choices and the
// gauge.
TPortRun::TPortRun(TPortRunOptions options) : m_options(std::move(options)), m_station(*this) {
  // The port as the run that started this process named it: this process knows it by that
  // name from the start.
  const TLineAddress line = ParseLine(m_options.Device, m_options.Label);
  m_station.DriveOnly(m_options.Slot, line);
  if (!m_options.CaptureRun.isEmpty()) {
    m_station.KeepCaptures({TSupportLog::DefaultDirectory(), m_options.CaptureRun});
    m_station.TakeReleaseCheck(m_options.ReleaseCheck);
  }
  // A dry run that gets this far ends with its outcome still Running, which is how AfterEnd tells
  // it from one that ended earlier.
  if (m_options.DryRun) m_station.StopBeforeBootLoader();
  // A handler that fails ends the port with what it threw.
  m_station.RouteEvents([this](const std::function<void()>& handler) {
    try {
      handler();
    } catch (const std::exception& e) {
      // Finish goes before the clean-up: it sets m_finished, so an end reported during the
      // clean-up is ignored by AfterEnd and cannot replace this reason.
      Finish(BatchEvent::Failed, QString::fromLocal8Bit(e.what()));
      m_station.CleanUpAfterStop();
    }
  });
  connect(&m_station, &TFlashStation::DetectionEnded, this, &TPortRun::AfterDetection);
  connect(&m_station, &TFlashStation::Ended, this, &TPortRun::AfterEnd);

  // Keeps just the latest diagnostic line, which Diagnosis() adds to a result's reason.
  SetDiagnosticSink([this](const QString& line) { m_lastDiagnostic = line; });
}

TPortRun::~TPortRun() {
  // The sink holds a pointer to this object, so it has to be replaced before the object goes.
  SetDiagnosticSink({});
}

void TPortRun::Start() {
  // The result's duration counts from here, detection included.
  m_clock.start();
  m_station.StartDetection();
}

void TPortRun::Stop(int signal) {
  if (m_finished) return;
  // Set before the station is told, because AfterEnd reads it to report a stop and not a failed
  // flash, and the end may come from within the call below.
  m_stopSignal = signal;
  // A step in hand returns from its wait and finishes first; between steps (an upload runs on
  // events alone) the station's run ends here.
  m_station.Stop();
}

QString TPortRun::StopReason() const {
  const TFlashOutcome& o = m_station.Outcome();
  QString reason = QStringLiteral("interrupted by %1").arg(BatchEvent::SignalName(m_stopSignal));
  // The boot loader case is tested first: images may have been sent there too, but a modem still
  // waiting in it needs a different next step from its owner.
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

// A port that detection did not mark flashable (exactly 1) goes straight to AfterClose, where a
// flash that was not begun becomes "not flashable" or "no modem".
void TPortRun::AfterDetection() {
  if (m_station.Modem().PortFlashable[static_cast<std::size_t>(m_options.Slot)] != 1) {
    AfterClose();
    return;
  }
  m_station.BeginFlash();
}

// The order of the tests matters: a stop outranks whatever end the station reports, and a dry run
// that was refused is reported as refused. A dry run with any other end than Running is judged
// like a real run.
void TPortRun::AfterEnd(const TFlashOutcome& outcome) {
  if (m_finished) return;
  if (m_stopSignal != 0) {
    Finish(BatchEvent::Failed, StopReason());
  } else if (outcome.End == TFlashEnd::Refused) {
    // m_recordHint is empty unless FinishThroughRecord turned a record down during this run.
    Finish(BatchEvent::Refused, ModemRefusalText() + Diagnosis() + m_recordHint);
  } else if (m_options.DryRun && outcome.End == TFlashEnd::Running) {
    DryRunResult();
  } else {
    AfterClose();
  }
}

// Gives the last diagnostic as a suffix with its own leading space, or nothing when there was
// none. "htflash: port busy" loses its 9 character prefix and becomes " (port busy)".
QString TPortRun::Diagnosis() const {
  if (m_lastDiagnostic.isEmpty()) return {};
  QString why = m_lastDiagnostic;
  if (why.startsWith(QLatin1String("htflash: "))) why.remove(0, 9);
  return QStringLiteral(" (") + why + QLatin1Char(')');
}

void TPortRun::AfterClose() {
  const TModemState& modem = m_station.Modem();
  const auto slot = static_cast<std::size_t>(m_options.Slot);
  const TFlashOutcome& outcome = m_station.Outcome();
  if (!outcome.Begun()) {
    // The port answered as a modem when it was asked for its identification.
    if (modem.IdentificationAsked[slot] == 1) {
      Finish(BatchEvent::NotFlashable,
             QStringLiteral("the modem answered ATI3 with \"%1\", not \"%2\"")
                 .arg(FromWindows1252(modem.Identification[slot]),
                      FromWindows1252(m_station.Trailer().Ati3Response)));
    } else {
      Finish(BatchEvent::NoModem, MessageText(RowNoModemFound) + Diagnosis());
    }
    return;
  }
  // Good and Unconfirmed both go on to Verify, which is told which of the two it was, since a
  // flash without a full verdict cannot end as verified.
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
  // The release is checked here too, so damage makes the dry run fail even though the modem passed
  // its country check.
  const TReleaseReport report = CheckProgramRelease(m_station.ReleaseSource().OwnPath);
  if (!report.Ok) {
    Finish(BatchEvent::Failed, QStringLiteral("the release is damaged: ") +
                                   report.Faults.join(QStringLiteral("; ")) +
                                   QStringLiteral(". A real run would send nothing."));
    return;
  }
  const TFlashOutcome& o = m_station.Outcome();
  QStringList images;
  if (o.Boot.InRelease) images << QStringLiteral("the boot image");
  if (o.Main.InRelease) images << QStringLiteral("the main image");
  const TTrailerFields& t = m_station.Trailer();
  const QByteArray& country = m_station.Modem().CountryMatched;
  // With both images in the release and IgnoreModel off, the text reads "would flash the boot
  // image and the main image where the boot loader's model asks for it and rewrite the settings".
  // The condition is dropped when the model is ignored or there is no image to name.
  Finish(BatchEvent::Ready,
         QStringLiteral("country %1 passed; a real run would flash %2%3 and rewrite the settings")
             .arg(QString::fromLatin1(country.isEmpty() ? QByteArray("(not asked)") : country),
                  images.join(QStringLiteral(" and ")),
                  t.IgnoreModel || images.isEmpty()
                      ? QString()
                      : QStringLiteral(" where the boot loader's model asks for it")));
}

// The modem asked again once it has restarted: verified when it names itself as the release
// expects after a flash judged good.
void TPortRun::Verify(TFlashJudgement judged) {
  const QByteArray wanted = m_station.Trailer().Ati3Response;
  const TRestartCheck check = m_station.CheckAfterRestart();
  // AfterEnd has ruled out an earlier stop, so a signal seen here came during the check; the port
  // then fails whatever the check found.
  if (m_stopSignal != 0) {
    Finish(BatchEvent::Failed, StopReason());
    return;
  }
  // Unverified stands unless a branch below changes it: a boot loader reporting bad or missing
  // code makes it Failed, and the expected identification after a Good flash makes it Verified.
  const char* result = BatchEvent::Unverified;
  QString reason;
  if (!check.Opened) {
    reason = QStringLiteral("the port could not be opened again: ") + check.OpenFailure;
  } else if (check.Attention == 0) {
    reason = QStringLiteral("the modem did not answer AT after its restart");
  } else if (check.Started != 1) {
    // The modem is at its boot loader's prompt, so that prompt is recorded in place of an ATI3
    // answer. Started is 0 for no answer to the start command, 2 for corrupt code, and other
    // values but 1 are reported as missing code.
    m_identAfter = QStringLiteral("Boot>");
    if (check.Started == 0) {
      reason = QStringLiteral(
          "the restarted modem sits in its boot loader, which does not answer the start "
          "command");
    } else {
      result = BatchEvent::Failed;
      reason = QStringLiteral(
                   "the restarted modem sits in its boot loader, which reports the modem code "
                   "%1")
                   .arg(check.Started == 2 ? QStringLiteral("corrupt") : QStringLiteral("missing"));
    }
  } else {
    m_identAfter = FromWindows1252(check.Identification);
    if (!check.Identified) {
      reason = m_identAfter.isEmpty()
                   ? QStringLiteral("the restarted modem did not answer ATI3")
                   : QStringLiteral("the restarted modem answered ATI3 with \"%1\", not \"%2\"")
                         .arg(m_identAfter, FromWindows1252(wanted));
    } else if (judged == TFlashJudgement::Good) {
      result = BatchEvent::Verified;
      reason = QStringLiteral("the restarted modem answers as \"%1\"").arg(m_identAfter);
    } else {
      // The right identification does not make up for a missing verdict. The boot image is named
      // if it was sent without one, even when the main image has none either.
      const TFlashOutcome& o = m_station.Outcome();
      reason = QStringLiteral(
                   "the boot loader gave no verdict on the %1; the restarted modem answers as "
                   "\"%2\"")
                   .arg(o.Boot.Sent && o.Boot.Verdict == TImageVerdict::None
                            ? QStringLiteral("boot image")
                            : QStringLiteral("main image"),
                        m_identAfter);
    }
  }
  Finish(result, reason);
}

void TPortRun::AddReleaseFields(QJsonObject& result) {
  const TCheckedRelease checked = m_station.CheckedRelease();
  const TTrailerFields& t = m_station.Trailer();
  // A digest is given for an image that was found and passed its check; otherwise the field is an
  // empty string.
  const auto digest = [&](TReleaseImage image) {
    const TImageCheck* check = checked.Find(image);
    return check && check->Ok() ? QString::fromLatin1(check->ExpandedDigest.toHex()) : QString();
  };
  QJsonArray countries;
  for (int n = 0; n < CountryCount; ++n) {
    // The index into AllowedCountries is the country code itself, written with three digits: 7
    // becomes "007".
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

// The first caller decides the result; later calls return at once, so one result event is written
// however many paths end the run.
void TPortRun::Finish(const char* result, const QString& reason) {
  if (m_finished) return;
  m_finished = true;
  m_station.StopTimer();
  const TFlashOutcome& outcome = m_station.Outcome();
  const TModemState& modem = m_station.Modem();
  const auto slot = static_cast<std::size_t>(m_options.Slot);
  QJsonObject event = Event(BatchEvent::Result);
  event.insert(QStringLiteral("result"), QString::fromLatin1(result));
  event.insert(QStringLiteral("reason"), reason.trimmed());
  // Milliseconds to seconds: 83500 becomes 83.5.
  event.insert(QStringLiteral("duration"), double(m_clock.elapsed()) / 1000.0);
  event.insert(QStringLiteral("adapter_serial"), m_options.AdapterSerial);
  event.insert(QStringLiteral("ident_before"), FromWindows1252(modem.Identification[slot]));
  event.insert(QStringLiteral("ident_after"), m_identAfter);
  event.insert(QStringLiteral("country"), QString::fromLatin1(modem.CountryMatched));
  event.insert(QStringLiteral("images"), BatchEvent::Images(outcome));
  // Null when no flash was begun, so a reader can tell "does not apply" from a plain false.
  event.insert(QStringLiteral("left_in_boot_loader"),
               outcome.Begun() ? QJsonValue(outcome.InBootLoader) : QJsonValue());
  event.insert(QStringLiteral("end"), QString::fromLatin1(EndName(outcome.End)));
  // Who vouches for the country: the modem's own answer, or the record of an unfinished flash.
  const bool byRecord = m_station.CountryFromRecord();
  event.insert(QStringLiteral("country_source"), byRecord ? QStringLiteral("record")
                                                 : modem.CountryMatched.isEmpty()
                                                     ? QString()
                                                     : QStringLiteral("modem"));
  // Inserting under an existing key replaces its value, so this extends the reason set above and
  // has to come after it.
  if (byRecord)
    event.insert(QStringLiteral("reason"),
                 event.value(QStringLiteral("reason")).toString() +
                     QStringLiteral(" (the record of an unfinished flash, not the modem, vouches "
                                    "for its country %1)")
                         .arg(QString::fromLatin1(modem.CountryMatched)));
  AddReleaseFields(event);
  Emit(event);
  // An unverified flash also gives status 1, as does every result but verified and ready.
  const bool good =
      qstrcmp(result, BatchEvent::Verified) == 0 || qstrcmp(result, BatchEvent::Ready) == 0;
  m_exitStatus = good ? 0 : 1;
  QCoreApplication::exit(m_exitStatus);
}

QJsonObject TPortRun::Event(const char* kind) const {
  QJsonObject event = BatchEvent::Make(kind, m_options.Label, m_options.Device);
  event.insert(QStringLiteral("step"), int{m_station.Step()});
  return event;
}

void TPortRun::Emit(const QJsonObject& event) {
  const QByteArray line = BatchEvent::Line(event);
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
  // Standard output is block buffered when it is a pipe; without the flush the reading process
  // would get events late and in bursts.
  std::fflush(stdout);
}

// ---- The host

void TPortRun::ShowLogLine(const QString& text) {
  QJsonObject event = Event(BatchEvent::Log);
  event.insert(QStringLiteral("text"), text);
  Emit(event);
}

void TPortRun::ReadCommandLine() {
  // The program named in the options is preferred, and this process's own path is used when none
  // was given.
  m_station.TakeCommandLine(
      m_options.Program.isEmpty() ? QCoreApplication::applicationFilePath() : m_options.Program,
      m_options.Verbose);
}

QString TPortRun::RetryAdvice() const {
  return QStringLiteral("run the command again");
}

bool TPortRun::BoxTicked(int port) const {
  return port == m_options.Slot &&
         m_station.Modem().PortFlashable[static_cast<std::size_t>(port)] == 1;
}

// Without the switch the record is declined, but what it would allow is kept for the refusal text
// in AfterEnd. The hint starts with a space because it is appended as it stands.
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

// Called as an image's upload begins: the count returns to zero and an event is forced, so the
// reader learns the new image and its total at once.
void TPortRun::SetGaugeMax(std::int32_t max) {
  m_total = max;
  m_sent = 0;
  m_image = m_station.ImageInUpload() == 2 ? QStringLiteral("main") : QStringLiteral("boot");
  m_sinceProgress.invalidate();
  EmitProgress(true);
}

void TPortRun::SetGaugeProgress(std::int64_t progress) {
  // Gauge movement outside an image's upload is dropped, as it would be reported as bytes of that
  // image.
  if (!m_station.ImageBeingSent()) return;
  m_sent = progress;
  EmitProgress(false);
}

void TPortRun::EmitProgress(bool force) {
  // With calls at 0, 400 and 1000 ms the first and third are sent and the second is dropped.
  // Dropped counts are not sent later, so a reader cannot rely on seeing "sent" reach "total".
  if (!force && m_sinceProgress.isValid() && m_sinceProgress.elapsed() < ProgressInterval.count())
    return;
  m_sinceProgress.start();
  QJsonObject event = Event(BatchEvent::Progress);
  event.insert(QStringLiteral("image"), m_image);
  event.insert(QStringLiteral("sent"), qint64(m_sent));
  event.insert(QStringLiteral("total"), qint64(m_total));
  Emit(event);
}

// ---- The process

int RunPortProcess(int argc, char* argv[], const QStringList& arguments) {
  // htflash, or the port program: each speaks under its own name.
  const QByteArray name = QFileInfo(arguments[0]).fileName().toLocal8Bit();
  QString error;
  const auto options = ParsePortRunOptions(arguments, error);
  if (!options) {
    std::fprintf(stderr, "%s: %s\n", name.constData(), qPrintable(error));
    return 2;
  }
  // A port program left from another version would speak another run's lines.
  if (!options->RunVersion.isEmpty() && options->RunVersion != QLatin1String(HtVersion)) {
    std::fprintf(stderr,
                 "%s: this port program is of version %s, the depot run of version %s: install "
                 "both from one package\n",
                 name.constData(), HtVersion, qPrintable(options->RunVersion));
    return 1;
  }
  QCoreApplication application(argc, argv);
  TStopSignals stop;
  // Holds unless the run below supplies its own status.
  int status = 1;
  {
    // The inner block destroys the run, and the station with it, before EndBySignal() is called
    // and while the application still exists.
    TPortRun run(*options);
    QObject::connect(&stop, &TStopSignals::Stopping, &run,
                     [&run](int signal) { run.Stop(signal); });
    run.Start();
    application.exec();
    status = run.ExitStatus();
    // The event loop is over but the station still exists, so this is the last point at which it
    // can clean up after a stop.
    if (stop.Received() != 0) run.CleanUp();
  }
  if (stop.Received() != 0) stop.EndBySignal();
  return status;
}
