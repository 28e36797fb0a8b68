/*
 * Judges a flash from its record alone and puts the record into fixed words and JSON. Judge looks
 * at the reason for the end first; only ends that may be a success go on to the line failure, the
 * two images and the last start answer. OutcomeJson calls Judge itself, so the judgement it writes
 * always belongs to the record beside it.
 */
#include "sequencer/FlashOutcome.h"

namespace {

// The boot loader was asked for something: from here on the modem may have changed.
bool LoaderReached(const TFlashOutcome& o) {
  // A Needed of false counts as well: the loader was asked, even though it wanted nothing.
  return o.Boot.Needed.has_value() || o.Main.Needed.has_value() || o.Boot.Sent || o.Main.Sent;
}

// After the last image it took, the modem runs its code: it said it starts it, or its own
// command interpreter answered in place of the boot loader (a loader that starts the new code
// by itself).
bool CodeRuns(TStartAnswer answer) {
  return answer == TStartAnswer::Starting || answer == TStartAnswer::CommandMode;
}

}  // namespace

TFlashJudgement Judge(const TFlashOutcome& o) {
  switch (o.End) {
    case TFlashEnd::NotBegun:
    case TFlashEnd::Refused:
    case TFlashEnd::PortUnusable:
      return TFlashJudgement::NotFlashed;
    // These ends can come before or after the loader was asked, so the record decides. Stopped
    // with both Needed empty and nothing sent is NotFlashed; Stopped after Boot.Needed became
    // false is Failed.
    case TFlashEnd::ReleaseDamaged:
    case TFlashEnd::Stopped:
    case TFlashEnd::Running:
      return LoaderReached(o) ? TFlashJudgement::Failed : TFlashJudgement::NotFlashed;
    case TFlashEnd::NoBootLoader:
    case TFlashEnd::NoProgramming:
    case TFlashEnd::CodeNotStarted:
    case TFlashEnd::LineFailed:
      return TFlashJudgement::Failed;
    // Reaching one of these ends is not yet a success; the checks below can still find a failure.
    case TFlashEnd::SettingsRewritten:
    case TFlashEnd::MainCurrent:
    case TFlashEnd::NoMainImage:
      break;
  }
  // A failed line outweighs good verdicts on the images.
  if (!o.LineFailure.isEmpty()) return TFlashJudgement::Failed;
  bool unconfirmed = false;
  // Stays null when no image was sent. With both images current and the line intact, no start
  // answer is asked for and the result is Good.
  const TImageOutcome* last = nullptr;
  // Boot before Main, the order of sending, so that `last` ends as the later image sent.
  for (const TImageOutcome* image : {&o.Boot, &o.Main}) {
    if (!image->InRelease) continue;
    // An empty Needed is taken as "not asked for" and fails nothing by itself.
    if (image->Needed.value_or(false) && !image->Sent) return TFlashJudgement::Failed;
    if (!image->Sent) continue;
    if (!image->SentWhole) return TFlashJudgement::Failed;
    switch (image->Verdict) {
      case TImageVerdict::Successful:
        break;
      // Remembered rather than returned, because the other image or the start answer can still
      // turn the result into Failed.
      case TImageVerdict::None:
        unconfirmed = true;
        break;
      // On an image that was sent, NotRead means that its verdict was never waited for, which is
      // no ground for success.
      case TImageVerdict::NotRead:
      case TImageVerdict::NoRxData:
      case TImageVerdict::Error:
        return TFlashJudgement::Failed;
    }
    last = image;
  }
  // Only the last image's start answer counts: with both sent, Boot.Start of None does no harm if
  // Main.Start is Starting.
  if (last != nullptr && !CodeRuns(last->Start)) return TFlashJudgement::Failed;
  return unconfirmed ? TFlashJudgement::Unconfirmed : TFlashJudgement::Good;
}

// NotRead gives an empty text and None gives "none", so a reader can tell a verdict never waited
// for from one that did not come. The return after the switch serves values outside the
// enumeration.
const char* VerdictName(TImageVerdict verdict) {
  switch (verdict) {
    case TImageVerdict::NotRead:
      return "";
    case TImageVerdict::Successful:
      return "Program was successful";
    case TImageVerdict::NoRxData:
      return "No RX data timeout";
    case TImageVerdict::Error:
      return "ERROR";
    case TImageVerdict::None:
      return "none";
  }
  return "";
}

// As with the verdicts, empty means that no start command was sent and "none" that no answer came.
const char* StartAnswerName(TStartAnswer answer) {
  switch (answer) {
    case TStartAnswer::NotSent:
      return "";
    case TStartAnswer::Starting:
      return "Starting";
    case TStartAnswer::Corrupt:
      return "Corrupt";
    case TStartAnswer::CommandMode:
      return "OK";
    case TStartAnswer::None:
      return "none";
  }
  return "";
}

const char* EndName(TFlashEnd end) {
  switch (end) {
    case TFlashEnd::NotBegun:
      return "not begun";
    case TFlashEnd::Running:
      return "running";
    case TFlashEnd::SettingsRewritten:
      return "settings rewritten";
    case TFlashEnd::MainCurrent:
      return "main code current";
    case TFlashEnd::NoMainImage:
      return "no main image";
    case TFlashEnd::PortUnusable:
      return "port unusable";
    case TFlashEnd::Refused:
      return "refused";
    case TFlashEnd::ReleaseDamaged:
      return "release damaged";
    case TFlashEnd::NoBootLoader:
      return "no boot loader";
    case TFlashEnd::NoProgramming:
      return "no programming";
    case TFlashEnd::CodeNotStarted:
      return "code not started";
    case TFlashEnd::Stopped:
      return "stopped";
    case TFlashEnd::LineFailed:
      return "line failed";
  }
  return "";
}

const char* JudgementName(TFlashJudgement judgement) {
  switch (judgement) {
    case TFlashJudgement::Good:
      return "good";
    case TFlashJudgement::Unconfirmed:
      return "unconfirmed";
    case TFlashJudgement::Failed:
      return "failed";
    case TFlashJudgement::NotFlashed:
      return "not flashed";
  }
  return "";
}

QJsonObject ImageOutcomeJson(const TImageOutcome& i) {
  QJsonObject o;
  o.insert(QStringLiteral("in_release"), i.InRelease);
  // A default QJsonValue is null, which keeps "not asked" apart from false.
  o.insert(QStringLiteral("needed"), i.Needed ? QJsonValue(*i.Needed) : QJsonValue());
  o.insert(QStringLiteral("sent"), i.Sent);
  o.insert(QStringLiteral("sent_whole"), i.SentWhole);
  // On 64-bit Linux std::int64_t is `long`, while QJsonValue takes `long long`; without the cast
  // the conversion is ambiguous.
  o.insert(QStringLiteral("bytes"), qint64(i.Bytes));
  o.insert(QStringLiteral("size"), qint64(i.Size));
  o.insert(QStringLiteral("verdict"), QString::fromLatin1(VerdictName(i.Verdict)));
  o.insert(QStringLiteral("start"), QString::fromLatin1(StartAnswerName(i.Start)));
  return o;
}

QJsonObject OutcomeJson(const TFlashOutcome& outcome) {
  QJsonObject o;
  o.insert(QStringLiteral("end"), QString::fromLatin1(EndName(outcome.End)));
  o.insert(QStringLiteral("judgement"), QString::fromLatin1(JudgementName(Judge(outcome))));
  o.insert(QStringLiteral("left_in_boot_loader"), outcome.InBootLoader);
  o.insert(QStringLiteral("line_failure"), outcome.LineFailure);
  o.insert(QStringLiteral("images"),
           QJsonObject{{QStringLiteral("boot"), ImageOutcomeJson(outcome.Boot)},
                       {QStringLiteral("main"), ImageOutcomeJson(outcome.Main)}});
  return o;
}
