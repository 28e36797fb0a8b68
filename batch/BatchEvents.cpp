/*
 * Builds the JSON events of depot mode and puts them into words for people. An event starts in
 * Make() with the fields common to all, its maker adds the rest, and Line() or Human() turns it
 * into output. Images() and FailureReason() both read a flash outcome, one as data for programs
 * and one as a sentence for the result's "reason". Nothing here keeps state between calls.
 */
#include "batch/BatchEvents.h"

#include <QDateTime>
#include <QJsonDocument>
#include <csignal>

namespace BatchEvent {

QJsonObject Make(const char* kind, const QString& label, const QString& device) {
  QJsonObject o;
  o.insert(QStringLiteral("event"), QString::fromLatin1(kind));
  o.insert(QStringLiteral("port"), label);
  o.insert(QStringLiteral("device"), device);
  o.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
  return o;
}

QByteArray Line(const QJsonObject& event) {
  // Compact JSON has no raw line breaks, since those inside strings are escaped. The one added
  // here is therefore the only one, and a reader can split the stream at it.
  return QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
}

QString Human(const QJsonObject& e) {
  const QString port = e.value(QStringLiteral("port")).toString();
  const QString kind = e.value(QStringLiteral("event")).toString();
  if (kind == QLatin1String(Result)) {
    const QString reason = e.value(QStringLiteral("reason")).toString();
    // One arg() call fills all the places at once, so a "%1" inside a reason stays as text. With a
    // reason the line reads "COM1: result: failed: the release is damaged (71.2 s)"; without one
    // the colon before it goes too.
    return QStringLiteral("%1: result: %2%3 (%4 s)")
        .arg(port, e.value(QStringLiteral("result")).toString(),
             reason.isEmpty() ? QString() : QStringLiteral(": ") + reason,
             QString::number(e.value(QStringLiteral("duration")).toDouble(), 'f', 1));
  }
  return port + QStringLiteral(": ") + e.value(QStringLiteral("text")).toString();
}

QString SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return QStringLiteral("SIGINT");
    case SIGTERM:
      return QStringLiteral("SIGTERM");
    case SIGHUP:
      return QStringLiteral("SIGHUP");
    default:
      return QStringLiteral("signal %1").arg(signal);
  }
}

namespace {

const char* ImageName(int image) {
  return image == 1 ? "boot image" : "main image";
}

QJsonObject ImageJson(const TImageOutcome& i) {
  QJsonObject o = ImageOutcomeJson(i);
  // Dividing by 1000.0 keeps the fraction: a count of 1500 gives 1.5.
  o.insert(QStringLiteral("seconds"), double(i.SendTime.count()) / 1000.0);
  return o;
}

}  // namespace

QJsonObject Images(const TFlashOutcome& outcome) {
  QJsonObject o;
  o.insert(QStringLiteral("boot"), ImageJson(outcome.Boot));
  o.insert(QStringLiteral("main"), ImageJson(outcome.Main));
  return o;
}

QString FailureReason(const TFlashOutcome& o) {
  QStringList said;
  if (!o.LineFailure.isEmpty()) said << QStringLiteral("the line failed: ") + o.LineFailure;
  for (int n = 1; n <= 2; ++n) {
    const TImageOutcome& i = o.Image(n);
    const QString name = QString::fromLatin1(ImageName(n));
    if (!i.InRelease) continue;
    // An empty Needed means the boot loader was not asked, which is no complaint, so it counts as
    // false.
    if (i.Needed.value_or(false) && !i.Sent) {
      said << QStringLiteral("the boot loader asked for the %1, which was not sent").arg(name);
    } else if (i.Sent && !i.SentWhole) {
      said << QStringLiteral("the %1 was not sent whole (%2 of %3 bytes)")
                  .arg(name)
                  .arg(i.Bytes)
                  .arg(i.Size);
    }
    // Tested apart from the sending above, so an image sent in part and then rejected gets both
    // remarks.
    if (i.Verdict == TImageVerdict::NoRxData || i.Verdict == TImageVerdict::Error)
      said << QStringLiteral("the boot loader rejected the %1 (\"%2\")")
                  .arg(name, QString::fromLatin1(VerdictName(i.Verdict)));
  }
  switch (o.End) {
    case TFlashEnd::NoBootLoader:
      said << QStringLiteral("the modem did not enter its boot loader");
      break;
    case TFlashEnd::NoProgramming:
      said << QStringLiteral("the boot loader did not take the programming command");
      break;
    case TFlashEnd::CodeNotStarted:
      said << QStringLiteral("the modem did not start its code after the boot image");
      break;
    case TFlashEnd::ReleaseDamaged:
      said << QStringLiteral("the release is damaged");
      break;
    default:
      break;
  }
  // Only the last image sent is judged by its start answer: main if it was sent, else boot. A
  // missing answer is left out when the end is CodeNotStarted, because the switch has already said
  // so.
  const TImageOutcome* last = o.Main.Sent ? &o.Main : o.Boot.Sent ? &o.Boot : nullptr;
  if (last != nullptr && last->Start == TStartAnswer::Corrupt)
    said << QStringLiteral("after the %1 the boot loader reports the modem code corrupt")
                .arg(QString::fromLatin1(ImageName(last == &o.Boot ? 1 : 2)));
  else if (last != nullptr && last->Start == TStartAnswer::None &&
           o.End != TFlashEnd::CodeNotStarted)
    said << QStringLiteral("after the %1 the modem did not answer the start command")
                .arg(QString::fromLatin1(ImageName(last == &o.Boot ? 1 : 2)));
  // Keeps the list from being empty, so the reason always has text and the suffix below can begin
  // with a semicolon.
  if (said.isEmpty()) said << QStringLiteral("the flash did not end as it should");
  QString reason = said.join(QStringLiteral("; "));
  if (o.InBootLoader) reason += QStringLiteral("; the modem waits in its boot loader");
  return reason;
}

}  // namespace BatchEvent
