#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <chrono>

#include "messages/Diagnostics.h"
#include "messages/MessageTable.h"
#include "modem/ModemDialogue.h"
#include "modem/ModemOps.h"
#include "modem/SerialLink.h"

using namespace std::chrono_literals;
using namespace ModemDialogue;

namespace {

constexpr auto PauseBeforeCountry = 200ms;
constexpr auto PauseBeforeOpen = 500ms;
constexpr auto PauseBeforeBootCommand = 500ms;
constexpr auto PauseBeforeModelQuery = 200ms;
constexpr auto PauseBeforeModelCommand = 500ms;
constexpr auto PauseBeforeProgramming = 500ms;
constexpr auto PauseBeforeStartCode = 1000ms;
constexpr auto PauseBeforeRewrite = 200ms;
constexpr auto PauseAroundRewrite = 500ms;
// The pause behind a start command whose answer is not awaited; only its first part looks out
// for the modem's word.
constexpr auto PauseAfterUnawaitedStart = 2000ms;

constexpr auto CountryTimeout = Ticks(12);
constexpr auto BootCommandTimeout = Ticks(36);
constexpr auto ModelTimeout = Ticks(27);
constexpr auto ProgrammingTimeout = Ticks(36);
constexpr auto VerdictTimeout = Ticks(36);
// The rest of an answer line behind the text a wait stopped at follows at once.
constexpr auto LineEndTimeout = Ticks(4);

// The boot loader's answer lists are limited to this length.
constexpr int ModelAnswersLength = 14;
// The modem's country setting covers the indices below this one; later ones are never asked.
constexpr int FirstUnaskedCountry = 25;
// "US/Canada": a payload allowed there and nowhere else takes any modem.
constexpr std::size_t CountryUsCanada = 0;

const QString RefusalTitle = QStringLiteral("Error");
const QString RefusalBoxText = QStringLiteral("Incorrect flash utility for modem.");

QString ImageSuffix(int image) {
  return image == 1 ? QStringLiteral(".  (1)") : QStringLiteral(".  (2)");
}

// What the modem answered to one country question, as support reads it.
struct TCountryAnswer {
  QByteArray Code;
  QByteArray Answer;
};

// Returns true when the modem's answer contained one of the allowed countries' codes.
bool AskCountries(TModemContext& c, QList<TCountryAnswer>& asked) {
  TModemState& s = c.State;
  for (int i = 0; i < FirstUnaskedCountry; ++i) {
    if (!c.Targets.AllowedCountries[static_cast<std::size_t>(i)]) continue;
    s.CountryCode = QByteArray::number(i).rightJustified(3, '0');
    c.Link.SendString(CountryCommand);
    const bool seen = Await(c.Link, s.CountryCode, CountryTimeout) != 0;
    asked.append({s.CountryCode, c.Link.LastWaitTaken()});
    if (seen) return true;
  }
  return false;
}

// Control characters shown as \r, \n, \xHH, so an answer reads on one line.
QString Printable(const QByteArray& text) {
  QString shown;
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\r') {
      shown += QStringLiteral("\\r");
    } else if (b == '\n') {
      shown += QStringLiteral("\\n");
    } else if (b < 0x20 || b >= 0x7F) {
      shown += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
    } else {
      shown += QLatin1Char(ch);
    }
  }
  return shown;
}

// Why the modem was refused, for standard error and the support log; the window only shows
// the refusal.
void ExplainRefusal(const TModemContext& c, const QList<TCountryAnswer>& asked) {
  const int port = c.State.TargetPort;
  QStringList allowed;
  for (std::size_t i = 0; i < c.Targets.AllowedCountries.size(); ++i) {
    if (c.Targets.AllowedCountries[i]) allowed << QString::number(i).rightJustified(3, u'0');
  }
  QString why =
      QStringLiteral(
          "htflash: %1: the modem is refused: its country is none this "
          "release is made for (country codes %2).")
          .arg(c.Link.Line(port).Name, allowed.isEmpty() ? QStringLiteral("none at all")
                                                         : allowed.join(QStringLiteral(", ")));
  if (asked.isEmpty()) {
    why += QStringLiteral(" The modem was not asked: only the codes 000 to 024 can be asked for.");
  } else {
    for (const TCountryAnswer& a : asked)
      why += QStringLiteral(" Asked for %1 with ATY14, it answered \"%2\".")
                 .arg(QString::fromLatin1(a.Code), Printable(a.Answer));
  }
  if (c.State.PortInBootLoader[static_cast<std::size_t>(port)] == 1)
    why += QStringLiteral(
        " The modem sits in its boot loader, which cannot report the modem's "
        "country: only a release made for country code 000 (US/Canada) alone "
        "can flash it.");
  Diagnose(why);
}

}  // namespace

bool CheckCountry(TModemContext& c) {
  TModemState& s = c.State;
  s.CountryCheckDone = 1;
  c.Link.SetComNumber(s.TargetPort);
  // The port stays closed here; the first question opens it.
  Pause(c.Link, PauseBeforeCountry);
  QList<TCountryAnswer> asked;
  s.CountryMatched.clear();
  try {
    const bool seen = AskCountries(c, asked);
    s.CountryMismatch = seen ? 0 : 1;
    // A line that failed on the way (a pulled adapter) took the questions nowhere: its silence
    // says nothing about the modem's country.
    if (c.Link.LineFailed()) throw ESerialError("The serial line failed during the country check.");
    if (seen) s.CountryMatched = s.CountryCode;
  } catch (const ESerialError& e) {
    // Refusing would blame the modem for a port it never got to answer on.
    Diagnose(QStringLiteral("Country check on %1 stopped: %2")
                 .arg(c.Link.Line(s.TargetPort).Name, QString::fromUtf8(e.what())));
    c.Host.LogEvent(MessageText(RowCannotOpenPort));
    return false;
  }

  if (s.CountryMismatch == 1 && c.Targets.AllowedCountries[CountryUsCanada]) {
    bool otherAllowed = false;
    for (std::size_t i = 1; i < c.Targets.AllowedCountries.size(); ++i)
      otherAllowed = otherAllowed || c.Targets.AllowedCountries[i];
    if (!otherAllowed) s.CountryMismatch = 0;
  }
  if (s.CountryMismatch == 1) ExplainRefusal(c, asked);
  return true;
}

void RefuseModem(TModemContext& c) {
  c.Host.PlayWarningSound();
  c.Host.ShowErrorBox(RefusalTitle, RefusalBoxText);
  c.Host.RemoveSoundFile();
  c.Host.EndAfterRefusal();
}

QString ModemRefusalText() {
  return RefusalBoxText;
}

bool EnterBootLoader(TModemContext& c) {
  const int port = c.State.TargetPort;
  c.Link.SetComNumber(port);
  Pause(c.Link, PauseBeforeOpen);
  try {
    c.Link.SetOpen(true);
    if (c.State.PortInBootLoader[static_cast<std::size_t>(port)] == 1) {
      // The probe left the modem in its boot loader; asking again would start nothing new.
      c.Host.LogEvent(RowWithPort(c.Link, RowEnteringFlashMode, port));
      return true;
    }
    Pause(c.Link, PauseBeforeBootCommand);
    c.Link.SendString(BootCommand);
    if (Await(c.Link, BootCommandAnswers, BootCommandTimeout) == 2) {
      c.Host.LogEvent(RowWithPort(c.Link, RowEnteringFlashMode, port));
      return true;
    }
    c.Host.LogEvent(MessageText(RowNoFlashCapability));
    c.Link.SetOpen(false);
    return false;
  } catch (const ESerialError&) {
    c.Host.LogEvent(MessageText(RowCannotOpenPort));
    return false;
  }
}

namespace {

// The boot loader's answer to ATI0 as the modem state keeps it: its first line of text behind
// the echo, whichever wait read it, so that the answer read while the update check waits for a
// model and the one read on its own compare equal for the same boot loader.
QByteArray AnswerLine(const QByteArray& taken) {
  QByteArray text = taken;
  text.replace('\n', '\r');
  for (const QByteArray& line : text.split('\r')) {
    QByteArray shown = line;
    for (char& ch : shown) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
    }
    shown = shown.simplified();
    if (!shown.isEmpty() && shown.toUpper() != ModelCommand.trimmed()) return shown;
  }
  return {};
}

// Waits for `answers` and keeps the whole answer line: a wait that saw one of them stopped
// there, and the line's rest follows.
int AwaitModelAnswer(TModemContext& c, const QByteArray& answers) {
  const int answer = Await(c.Link, answers, ModelTimeout);
  QByteArray taken = c.Link.LastWaitTaken();
  if (answer != 0) {
    Await(c.Link, LineEnd, LineEndTimeout);
    taken += c.Link.LastWaitTaken();
  }
  c.State.BootLoaderAnswer = AnswerLine(taken);
  return answer;
}

}  // namespace

bool CheckUpdateNeeded(TModemContext& c, int image) {
  c.State.BootLoaderAnswer.clear();
  if (c.Targets.IgnoreModel) return true;
  const QByteArray& model = image == 1 ? c.Targets.BootModel : c.Targets.MainModel;
  const QByteArray answers = (ModelAnswersHead + model).left(ModelAnswersLength);
  Pause(c.Link, PauseBeforeModelQuery);
  Pause(c.Link, PauseBeforeModelCommand);
  c.Link.SendString(ModelCommand);
  // The loader names the model whose code it holds; the image is needed only for that model.
  if (AwaitModelAnswer(c, answers) == 2) {
    c.Host.LogEvent(MessageText(RowUpdateNeeded) + ImageSuffix(image));
    return true;
  }
  c.Host.LogEvent(MessageText(RowNoUpdateNeeded) + ImageSuffix(image));
  return false;
}

void AskBootLoaderModels(TModemContext& c) {
  c.State.BootLoaderAnswer.clear();
  c.Link.SetComNumber(c.State.TargetPort);
  Pause(c.Link, PauseBeforeModelCommand);
  c.Link.SendString(ModelCommand);
  // The first line end ends the echo (or an empty line before the answer); the answer runs to
  // the next.
  AwaitModelAnswer(c, "\n");
}

bool StartHexProgramming(TModemContext& c) {
  const int port = c.State.TargetPort;
  Pause(c.Link, PauseBeforeProgramming);
  c.Link.SendString(ProgrammingCommand);
  switch (Await(c.Link, ProgrammingAnswers, ProgrammingTimeout)) {
    case 2:
      c.Host.LogEvent(RowWithPort(c.Link, RowProgramming, port));
      return true;
    case 1:
      c.Host.LogEvent(MessageText(RowNoFlashCapability));
      c.Link.SetOpen(false);
      return false;
    default:
      c.Host.LogEvent(MessageText(RowNotResponding));
      c.Host.SetPortCaption(port, MessageText(RowNoModemFound));
      c.Link.SetOpen(false);
      return false;
  }
}

bool StartModemCode(TModemContext& c) {
  Pause(c.Link, PauseBeforeStartCode);
  c.Link.SendString(StartCodeCommand);
  const int answer = Await(c.Link, ImageStartAnswers, StartCodeTimeout);
  c.State.StartCodeAnswer = static_cast<std::uint8_t>(answer);
  switch (answer) {
    case 1:
      // The modem's command interpreter answered, not its boot loader.
      c.Host.LogEvent(MessageText(RowCommandMode));
      c.State.BootLoaderAnswered = 0;
      return false;
    case 2:
      Pause(c.Link, PauseWhileCodeStarts);
      c.Host.LogEvent(MessageText(RowCodeStarting));
      c.State.BootLoaderAnswered = 1;
      return true;
    case 3:
      c.Host.LogEvent(MessageText(RowCodeCorrupt));
      c.State.BootLoaderAnswered = 1;
      return false;
    default:
      c.Host.LogEvent(MessageText(RowModemSilent));
      c.State.BootLoaderAnswered = 0;
      return false;
  }
}

TVerdictAnswer AwaitVerdict(TModemContext& c) {
  QElapsedTimer clock;
  clock.start();
  auto answer = static_cast<TVerdictAnswer>(Await(c.Link, VerdictOrErrorAnswers, VerdictTimeout));
  if (answer == TVerdictAnswer::Error) {
    // "ERROR" is no verdict the window knows: the wait goes on for the rest of its time, as it
    // would have without it, and a verdict that still comes counts.
    const auto left = VerdictTimeout - std::chrono::milliseconds(clock.elapsed());
    const auto ticks = std::chrono::ceil<Ticks>(left);
    answer = ticks.count() > 0 ? static_cast<TVerdictAnswer>(Await(c.Link, VerdictAnswers, ticks))
                               : TVerdictAnswer::None;
    if (answer == TVerdictAnswer::None) answer = TVerdictAnswer::Error;
  }
  // No verdict at all reads as a good one: the modem is asked to start its code either way.
  c.Host.LogEvent(MessageText(answer == TVerdictAnswer::NotProgrammed ? RowProgrammingFailed
                                                                      : RowCheckingIntegrity));
  return answer;
}

bool StartModemCodeUnawaited(TModemContext& c) {
  c.Link.SendString(StartCodeCommand);
  QElapsedTimer clock;
  clock.start();
  const bool starting =
      Await(c.Link, StartingAnswer, std::chrono::floor<Ticks>(PauseAfterUnawaitedStart)) != 0;
  const auto left = PauseAfterUnawaitedStart - std::chrono::milliseconds(clock.elapsed());
  if (left > 0ms) Pause(c.Link, left);
  return starting;
}

bool RewriteNvramTemplates(TModemContext& c) {
  Pause(c.Link, PauseBeforeRewrite);
  try {
    c.Link.SetOpen(true);
    Pause(c.Link, PauseAroundRewrite);
    // Rewrites templates 0 and 1 and resets the modem; it does not answer in a way we read.
    c.Link.SendString(RewriteCommand);
    Pause(c.Link, PauseAroundRewrite);
  } catch (const ESerialError&) {
    c.Host.LogEvent(MessageText(RowCannotOpenPort));
  }
  return false;
}
