/*
 * Composes the log row that ends in a port, and cuts a raw modem answer down to its own lines.
 */
#include "modem/ModemDialogue.h"

namespace ModemDialogue {

QString RowWithPort(const SerialLink& link, int row, int port) {
  const QString text = MessageText(row);
  const QString name = link.Line(port).Name;
  // With the name "/dev/ttyS5", "on COM" loses its last three letters and becomes "on /dev/ttyS5."
  if (name != QStringLiteral("COM%1").arg(port) && text.endsWith(QLatin1String("COM")))
    return text.chopped(3) + name + QLatin1Char('.');
  return text + QString::number(port) + QLatin1Char('.');
}

QByteArray AnswerText(const QByteArray& taken, const QByteArray& command) {
  QByteArray text = taken;
  // The modem echoes the command before it answers.
  const QByteArray echo = command.trimmed();
  if (!echo.isEmpty()) {
    // What was taken before the echo goes with it, such as the tail of an earlier answer.
    const qsizetype at = text.indexOf(echo);
    if (at >= 0) text.remove(0, at + echo.size());
  }
  QList<QByteArray> lines;
  QByteArray line;
  const auto endLine = [&] {
    if (!line.isEmpty()) lines << line;
    line.clear();
  };
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      endLine();
    } else {
      line.append(c);
    }
  }
  endLine();
  // Only a closing "OK" goes; one further up stays.
  if (!lines.isEmpty() && lines.last() == "OK") lines.removeLast();
  return lines.join('\n');
}

}  // namespace ModemDialogue
