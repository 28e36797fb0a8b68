#include "batch/BatchEvents.h"

#include <QDateTime>
#include <QJsonDocument>

#include "messages/Codepage.h"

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
  return QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
}

QString Human(const QJsonObject& e) {
  const QString port = e.value(QStringLiteral("port")).toString();
  const QString kind = e.value(QStringLiteral("event")).toString();
  if (kind == QLatin1String(Progress)) {
    return QStringLiteral("%1: %2 image: %3 of %4 bytes sent")
        .arg(port, e.value(QStringLiteral("image")).toString())
        .arg(e.value(QStringLiteral("sent")).toInteger())
        .arg(e.value(QStringLiteral("total")).toInteger());
  }
  if (kind == QLatin1String(Result)) {
    const QString reason = e.value(QStringLiteral("reason")).toString();
    return QStringLiteral("%1: result: %2%3 (%4 s)")
        .arg(port, e.value(QStringLiteral("result")).toString(),
             reason.isEmpty() ? QString() : QStringLiteral(": ") + reason)
        .arg(e.value(QStringLiteral("duration")).toDouble(), 0, 'f', 1);
  }
  return port + QStringLiteral(": ") + e.value(QStringLiteral("text")).toString();
}

QString Answer(const QByteArray& taken, const QByteArray& command) {
  QByteArray text = taken;
  const QByteArray echo = command.trimmed();
  if (!echo.isEmpty()) {
    const qsizetype at = text.indexOf(echo);
    if (at >= 0) text.remove(at, echo.size());
  }
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return FromWindows1252(text).simplified();
}

}  // namespace BatchEvent
