#include "modem/RemoteAddress.h"

#include <QHash>
#include <QMutex>
#include <QRegularExpression>

namespace {

QMutex& SignatureLock() {
  static QMutex lock;
  return lock;
}
QHash<QString, QString>& Signatures() {
  static QHash<QString, QString> signatures;
  return signatures;
}

// The key of a server: its address in normal form, or the text as given when it has none.
QString ServerKey(const QString& device) {
  const auto address = ParseRemoteAddress(device);
  return address ? address->Text() : device;
}

}  // namespace

QString TRemoteAddress::Text() const {
  const QString scheme = QLatin1String(kind == TKind::Rfc2217 ? Rfc2217Scheme : RawTcpScheme);
  // The brackets that parsing took off go back on; without them the port's colon could not be told
  // from those of the IPv6 address.
  const QString shownHost = ipv6 ? QStringLiteral("[%1]").arg(host) : host;
  return QStringLiteral("%1%2:%3").arg(scheme, shownHost).arg(port);
}

std::optional<TRemoteAddress> ParseRemoteAddress(const QString& device, QString* why) {
  const auto refuse = [&](const QString& reason) -> std::optional<TRemoteAddress> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  TRemoteAddress address;
  QString rest;
  if (device.startsWith(QLatin1String(Rfc2217Scheme), Qt::CaseInsensitive)) {
    address.kind = TRemoteAddress::TKind::Rfc2217;
    rest = device.mid(int(sizeof Rfc2217Scheme) - 1);
  } else if (device.startsWith(QLatin1String(RawTcpScheme), Qt::CaseInsensitive)) {
    address.kind = TRemoteAddress::TKind::RawTcp;
    rest = device.mid(int(sizeof RawTcpScheme) - 1);
  } else {
    return refuse(QStringLiteral("not rfc2217://HOST:PORT or tcp://HOST:PORT"));
  }
  // Colons are accepted in a host only within brackets, so "fe80::1:4001" is refused, not split by
  // guesswork.
  static const QRegularExpression hostPort(
      QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?))"
                     ":([0-9]{1,5})$"));
  const QRegularExpressionMatch match = hostPort.match(rest);
  if (!match.hasMatch()) {
    return refuse(QStringLiteral(
        "not a network address of the form HOST:PORT (a host name, an IPv4 address or an IPv6 "
        "address in brackets, then a port number)"));
  }
  address.ipv6 = match.hasCaptured(1);
  address.host = address.ipv6 ? match.captured(1) : match.captured(2);
  // At most five digits get here, so the conversion cannot overflow; 0 and 65536 to 99999 are left
  // to the range check.
  const int port = match.captured(3).toInt();
  if (port < 1 || port > 65535) return refuse(QStringLiteral("the port number is not 1 to 65535"));
  address.port = static_cast<quint16>(port);
  return address;
}

QString RemoteServerSignature(const QString& device) {
  const QMutexLocker locker(&SignatureLock());
  return Signatures().value(ServerKey(device));
}

void NoteRemoteServerSignature(const QString& device, const QString& signature) {
  const QMutexLocker locker(&SignatureLock());
  Signatures().insert(ServerKey(device), signature);
}
