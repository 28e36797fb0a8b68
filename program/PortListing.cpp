/*
 * Turns a finished COM choice into bytes for standard output, as text lines for a person or as one
 * JSON object for a script. Both forms go through the numbered COM ports first and the left-out
 * ports after them, and neither changes the choice. The text form borrows its wording from
 * DescribeCom and DescribeLeftOut. The JSON form builds its objects here, with AddFacts giving
 * assigned and left-out ports the same keys.
 */
#include "program/PortListing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "messages/OutsideText.h"
#include "modem/PortChoice.h"

namespace {

// Bounds the loops of both forms; `choice.coms` needs at least this many entries, since index n -
// 1 runs from 0 to 3.
constexpr int ComPorts = 4;

QString SourceName(TPortSource source) {
  switch (source) {
    case TPortSource::Variable:
      return QStringLiteral("variable");
    case TPortSource::Settings:
      return QStringLiteral("settings");
    case TPortSource::Automatic:
      return QStringLiteral("automatic");
    case TPortSource::None:
      break;
  }
  return QStringLiteral("none");
}

// Pads to four lowercase hex digits, so 0x0403 gives "0403" and 0x10C4 gives "10c4".
QString Hex4(std::uint16_t value) {
  return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

QJsonValue TextOrNull(const QString& text) {
  return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// What the system knows of a port, added to `object`.
void AddFacts(QJsonObject& object, const TPortDescription& port) {
  object.insert(QStringLiteral("driver"), TextOrNull(port.driver));
  object.insert(QStringLiteral("usb"), port.usb);
  // The ids mean something only for a USB port; elsewhere null keeps a script from taking the
  // field's number for an id.
  object.insert(QStringLiteral("vendor_id"),
                port.usb ? QJsonValue(Hex4(port.vendorId)) : QJsonValue(QJsonValue::Null));
  object.insert(QStringLiteral("product_id"),
                port.usb ? QJsonValue(Hex4(port.productId)) : QJsonValue(QJsonValue::Null));
  object.insert(QStringLiteral("manufacturer"), TextOrNull(port.manufacturer));
  object.insert(QStringLiteral("description"), TextOrNull(port.description));
  object.insert(QStringLiteral("serial_number"), TextOrNull(port.serialNumber));
  object.insert(QStringLiteral("stable_name"), TextOrNull(port.stableName));
  object.insert(QStringLiteral("on_board"), port.onBoard);
  object.insert(QStringLiteral("system_console"), port.systemConsole);
}

}  // namespace

QByteArray PortListing(const TPortChoice& choice) {
  QStringList lines;
  for (int n = 1; n <= ComPorts; ++n) lines << DescribeCom(choice, n);
  for (const TLeftOutPort& left : choice.leftOut) lines << DescribeLeftOut(left);
  if (choice.tooManyPorts)
    lines << QStringLiteral(
                 "To choose the ports, name them in %1, one line each: "
                 "COM1 = /dev/serial/by-id/... (see man htflash)")
                 .arg(choice.settingsPath);
  if (choice.NoSerialPortFound())
    lines << QStringLiteral(
        "No serial port found: plug the modem's USB serial adapter (or the USB modem) in.");
  // The names a USB device gives itself and a server's signature reach the terminal: each
  // line stays one line that moves no cursor and runs no command of the terminal.
  for (QString& line : lines) line = OneLine(line);
  // Joining comes after OneLine: the line breaks put in here are the ones meant to stay.
  return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

QByteArray PortListingJson(const TPortChoice& choice) {
  QJsonArray coms;
  for (int n = 1; n <= ComPorts; ++n) {
    const TComAssignment& com = choice.coms[static_cast<std::size_t>(n - 1)];
    QJsonObject object;
    object.insert(QStringLiteral("com"), QStringLiteral("COM%1").arg(n));
    object.insert(QStringLiteral("port"), TextOrNull(com.line.Text));
    // Kind is followed only for a line that is not empty; an empty one gets its null here.
    if (com.line.Empty()) {
      object.insert(QStringLiteral("kind"), QJsonValue(QJsonValue::Null));
    } else {
      // The line's kind adds its own entries, because a device and a server have different things
      // to tell.
      com.line.Kind->List(com.line, object);
    }
    object.insert(QStringLiteral("source"), SourceName(com.source));
    object.insert(QStringLiteral("known"), com.known);
    // For a port the system did not describe, the keys of AddFacts are absent, not null.
    if (com.known) AddFacts(object, com.port);
    coms.append(object);
  }
  QJsonArray leftOut;
  for (const TLeftOutPort& left : choice.leftOut) {
    QJsonObject object;
    object.insert(QStringLiteral("port"), left.port.device);
    object.insert(QStringLiteral("kind"), QStringLiteral("device"));
    object.insert(QStringLiteral("why"), left.why);
    AddFacts(object, left.port);
    leftOut.append(object);
  }
  QJsonObject settings;
  settings.insert(QStringLiteral("path"), choice.settingsPath);
  settings.insert(QStringLiteral("problems"), QJsonArray::fromStringList(choice.settingsProblems));
  QJsonObject root;
  root.insert(QStringLiteral("coms"), coms);
  root.insert(QStringLiteral("left_out"), leftOut);
  root.insert(QStringLiteral("settings"), settings);
  // Compact form holds no line breaks, so a script can read the whole answer as one line.
  return QJsonDocument(root).toJson(QJsonDocument::Compact) + '\n';
}
