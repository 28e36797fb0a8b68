// htcapture diff: the first place where two runs part.

#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

#include "Htcapture.h"

namespace {

const char DiffUsage[] = R"(Usage: htcapture diff [--json] [--tolerance MS] A B
Compares two captures exchange by exchange (what the utility sent: a command, an upload or a
failure of the line, and what the modem answered until the next) and names the first place
where the runs part: a different command, a different answer, a pause before a command that
moved (from the end of the exchange before it), or an answer that came sooner or later, each
by more than the tolerance; or one run ends before the other. An answer that arrived in other
pieces, or partly after the next command, is the same answer. The report names the step the
utility was in.

Options:
      --tolerance MS  how far a pause may move, in milliseconds (0 to 3600000, default 300)
      --json          the result as one JSON object
  -h, --help          show this help and exit

Exit status: 0 the runs do not part, 1 they part, 2 wrong command line or a capture that
cannot be read (the reason on standard error, one line).
)";

// The usage text repeats this limit, so the two must change together.
constexpr qint64 MaxToleranceMs = 3'600'000;

bool IsPrefix(const QByteArray& shorter, const QByteArray& longer) {
  return longer.startsWith(shorter);
}

// True when one text could still grow into the other: "CONN" fits "CONNECT", "OK" does not fit
// "ERROR", and an empty text fits anything.
bool Compatible(const QByteArray& a, const QByteArray& b) {
  return IsPrefix(a, b) || IsPrefix(b, a);
}

// What diff found at one exchange.
struct TParting {
  QString what;         // command, answer, pause, delay, end
  QString description;  // for people
};

// Time from the last event of the exchange before to this one's sending. The first exchange has no
// such pause and gets 0, so captures that start at different times do not part there. `i` must lie
// within the run.
qint64 PauseBefore(const std::vector<TExchange>& run, std::size_t i) {
  return i == 0 ? 0 : run[i].sentAt - run[i - 1].lastAt;
}

// There is no delay without an answer, nor for a command exchange in which nothing was sent, as
// there is no end of sending to measure from.
std::optional<qint64> Delay(const TExchange& e) {
  if (!e.answerAt || (e.kind == TExchange::TKind::Command && e.sent.isEmpty())) return std::nullopt;
  return *e.answerAt - e.sentEnd;
}

QString StepOf(const TExchange& e) {
  if (e.step < 0) return QStringLiteral("before any step");
  return e.stepName.isEmpty()
             ? QStringLiteral("step %1").arg(e.step)
             : QStringLiteral("step %1 (%2)").arg(QString::number(e.step), VisibleText(e.stepName));
}

// A run that is already over gives only "ended". Otherwise a missing step or delay is written as
// null, so the keys stay the same for every exchange.
QJsonObject SideJson(const std::vector<TExchange>& run, std::size_t i) {
  if (i >= run.size()) return {{QStringLiteral("ended"), true}};
  const TExchange& e = run[i];
  QJsonObject side{{QStringLiteral("time_us"), e.sentAt},
                   {QStringLiteral("step_name"), e.stepName},
                   {QStringLiteral("sent"), SentText(e)},
                   {QStringLiteral("answer"), VisibleBytes(e.answer)},
                   {QStringLiteral("pause_us"), PauseBefore(run, i)}};
  side.insert(QStringLiteral("step"), e.step >= 0 ? QJsonValue(e.step) : QJsonValue());
  const auto delay = Delay(e);
  side.insert(QStringLiteral("delay_us"), delay ? QJsonValue(*delay) : QJsonValue());
  return side;
}

// The counterpart of SideJson for people. It too accepts an index past the end, since one run may
// be shorter.
QString SideText(const char* name, const std::vector<TExchange>& run, std::size_t i) {
  if (i >= run.size()) return QStringLiteral("  %1  ended").arg(QLatin1String(name));
  const TExchange& e = run[i];
  const auto delay = Delay(e);
  return QStringLiteral("  %1  %2 s  %3  >> %4 after %5 s; << %6%7")
      .arg(QLatin1String(name), Seconds(e.sentAt), StepOf(e), SentText(e),
           Seconds(PauseBefore(run, i)),
           e.answer.isEmpty() ? QStringLiteral("nothing") : VisibleBytes(e.answer),
           delay ? QStringLiteral(" after %1 s").arg(Seconds(*delay)) : QString());
}

// Checks one exchange in a fixed order, end, command, pause, answer and delay, and reports the
// first difference. The answers build up in answersA and answersB across calls, so the caller must
// go through the exchanges in order from 0, once each, with the same two strings. At least one run
// must still have exchange `i`.
std::optional<TParting> Compare(const std::vector<TExchange>& a, const std::vector<TExchange>& b,
                                std::size_t i, qint64 toleranceUs, QByteArray& answersA,
                                QByteArray& answersB) {
  if (i >= a.size() || i >= b.size()) {
    const char* ended = i >= a.size() ? "A" : "B";
    const auto& other = i >= a.size() ? b[i] : a[i];
    return TParting{QStringLiteral("end"),
                    QStringLiteral("%1 ends here; the other run goes on with %2")
                        .arg(QLatin1String(ended), SentText(other))};
  }
  const TExchange& x = a[i];
  const TExchange& y = b[i];
  // Comes before the timing checks, since pauses and delays are comparable only when both runs
  // sent the same thing.
  if (!x.SameSent(y)) {
    return TParting{
        QStringLiteral("command"),
        QStringLiteral("a different command: %1 in A, %2 in B").arg(SentText(x), SentText(y))};
  }
  // Positive when the pause is longer in B. A move of exactly the tolerance still passes: at 300
  // ms, 300000 microseconds is alike and 300001 parts.
  const qint64 pauseMoved = PauseBefore(b, i) - PauseBefore(a, i);
  if (qAbs(pauseMoved) > toleranceUs) {
    return TParting{
        QStringLiteral("pause"),
        QStringLiteral("the pause before %1 moved by %2 s").arg(SentText(x), Seconds(pauseMoved))};
  }
  // Everything one run had received by the end of the exchange before, the other has by the
  // end of this one: an answer may arrive in other pieces, or partly after the next command.
  const QByteArray beforeA = answersA;
  const QByteArray beforeB = answersB;
  answersA += x.answer;
  answersB += y.answer;
  // Say A receives "CON" and then "NECT", while B receives "CONNECT" at once. At the first
  // exchange one text is a prefix of the other; at the second A has caught up with what B had
  // before, so the answers are alike. Had A received nothing more, B's earlier "CONNECT" would not
  // be a prefix of "CON" and the runs would part here.
  if (!Compatible(answersA, answersB) || !IsPrefix(beforeA, answersB) ||
      !IsPrefix(beforeB, answersA)) {
    return TParting{QStringLiteral("answer"),
                    QStringLiteral("a different answer to %1").arg(SentText(x))};
  }
  const auto delayA = Delay(x);
  const auto delayB = Delay(y);
  // Compared only when both runs have a delay. An answer that shows up under the next command in
  // one run leaves this exchange without one, and that alone is no difference.
  if (delayA && delayB && qAbs(*delayB - *delayA) > toleranceUs) {
    return TParting{
        QStringLiteral("delay"),
        QStringLiteral("the answer to %1 came %2 s %3")
            .arg(SentText(x), Seconds(qAbs(*delayB - *delayA)),
                 *delayB > *delayA ? QStringLiteral("later in B") : QStringLiteral("sooner in B"))};
  }
  return std::nullopt;
}

}  // namespace

int Diff(const QStringList& arguments) {
  const QString command = QStringLiteral("diff");
  const auto line = ParseCommand(command, arguments, true);
  // ParseCommand has already printed the reason.
  if (!line) return ExitUsage;
  // Handled before the tolerance and the files are checked, so --help works without any captures.
  if (line->help) {
    std::fputs(DiffUsage, stdout);
    return ExitOk;
  }
  qint64 toleranceMs = DefaultToleranceMs;
  if (line->tolerance) {
    bool number = false;
    toleranceMs = line->tolerance->toLongLong(&number);
    // The range check also keeps the later conversion to microseconds far from overflow.
    if (!number || toleranceMs < 0 || toleranceMs > MaxToleranceMs) {
      return Usage(command, QStringLiteral("--tolerance: '%1' is no number of milliseconds from 0 "
                                           "to %2")
                                .arg(*line->tolerance, QString::number(MaxToleranceMs)));
    }
  }
  if (line->files.size() != 2) {
    return Usage(command, QStringLiteral("takes two captures, not %1").arg(line->files.size()));
  }
  const auto a = Load(command, line->files[0]);
  // Load has printed the reason. The status is 2 because 1 is reserved for runs that part.
  if (!a) return ExitUsage;
  const auto b = Load(command, line->files[1]);
  if (!b) return ExitUsage;

  const std::vector<TExchange> runA = Exchanges(*a);
  const std::vector<TExchange> runB = Exchanges(*b);
  const qint64 toleranceUs = toleranceMs * 1000;
  QByteArray answersA, answersB;
  std::optional<TParting> parting;
  std::size_t at = 0;
  // Goes to the end of the longer run, so that Compare sees the shorter one end and reports it.
  // Two empty runs skip the loop and count as alike. After a parting, `at` stays on the exchange
  // where it was found.
  for (; at < std::max(runA.size(), runB.size()); ++at) {
    parting = Compare(runA, runB, at, toleranceUs, answersA, answersB);
    if (parting) break;
  }

  if (line->json) {
    QJsonObject result{{QStringLiteral("parted"), bool(parting)},
                       {QStringLiteral("tolerance_ms"), toleranceMs},
                       {QStringLiteral("exchanges_a"), qint64(runA.size())},
                       {QStringLiteral("exchanges_b"), qint64(runB.size())}};
    if (parting) {
      // Exchanges are numbered from 1 in the output, in the text report as well.
      result.insert(QStringLiteral("exchange"), qint64(at + 1));
      result.insert(QStringLiteral("what"), parting->what);
      result.insert(QStringLiteral("description"), parting->description);
      result.insert(QStringLiteral("a"), SideJson(runA, at));
      result.insert(QStringLiteral("b"), SideJson(runB, at));
    }
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Indented).constData(), stdout);
    // ExitFailed here means that the runs part, not that the command went wrong.
    return parting ? ExitFailed : ExitOk;
  }
  if (!parting) {
    // Without a parting both runs have the same length, so one count stands for both.
    Print(QStringLiteral("the runs do not part: %1 exchanges alike, every pause within %2 s")
              .arg(QString::number(runA.size()), Seconds(toleranceUs)));
    return ExitOk;
  }
  // If A has ended, the step comes from B, which must still have this exchange, as the loop stops
  // at the longer run's end.
  const TExchange& where = at < runA.size() ? runA[at] : runB[at];
  Print(QStringLiteral("the runs part at exchange %1, %2: %3")
            .arg(QString::number(at + 1), StepOf(where), parting->description));
  Print(SideText("A", runA, at));
  Print(SideText("B", runB, at));
  return ExitFailed;
}
