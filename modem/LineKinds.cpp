// The table of line kinds: this machine's serial devices, and the two ways to a network serial
// server's port. Everything that differs between them is here, one row each.

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>

#include "modem/LineAddress.h"
#include "modem/PortChoice.h"
#include "modem/PortFacts.h"
#include "modem/PortIdentity.h"
#include "modem/RemoteAddress.h"
#include "modem/RemoteTransport.h"
#include "modem/SerialPortTransport.h"

namespace {

constexpr char DeviceRoot[] = "/dev/";

// ---- A serial device of this machine: a UART, a USB serial adapter or modem, a
// pseudo-terminal. Named by its path, or by a name under /dev.

bool LocalClaims(const QString&) {
  return true;
}

bool LocalTakesArgument(const QString& text) {
  return text.startsWith(QLatin1Char('/'));
}

void LocalParse(TLineAddress&) {}

QString LocalCanonical(const TLineAddress& line) {
  return QFileInfo(PortDevicePath(line.Text)).canonicalFilePath();
}

TPortIdentity LocalIdentity(const TLineAddress& line, const QString& sysfsRoot) {
  // The name as the port opens it: a bare name ("ttyUSB0") is the device under /dev.
  const QString path = QDir::cleanPath(QFileInfo(PortDevicePath(line.Text)).absoluteFilePath());
  const QString node = QFileInfo(path).canonicalFilePath();
  if (node.isEmpty()) {
    TPortIdentity identity;
    identity.Device = path;
    return identity;
  }
  const QString kernelName =
      node.startsWith(QLatin1String(DeviceRoot)) ? node.mid(int(sizeof DeviceRoot) - 1) : node;
  // A pseudo-terminal or a name sysfs does not know has no facts: it is known by its path.
  const std::optional<TPortDescription> port = ReadPortFacts(QFileInfo(node).fileName(), sysfsRoot);
  return PortIdentityOf(path, kernelName, port.value_or(TPortDescription{}));
}

QString LocalDescribe(const TComAssignment& com) {
  if (com.known) {
    const QString facts = PortFactsText(com.port);
    return facts.isEmpty() ? QString() : QStringLiteral(": ") + facts;
  }
  if (com.source == TPortSource::Settings)
    return QStringLiteral(": not among the serial ports that are there now");
  return {};
}

void LocalList(const TLineAddress&, QJsonObject& object) {
  object.insert(QStringLiteral("kind"), QStringLiteral("device"));
}

std::unique_ptr<TLineTransport> LocalTransport() {
  return std::make_unique<TSerialPortTransport>();
}

// ---- A port of a network serial server: "rfc2217://HOST:PORT" speaks the telnet COM port
// option (the line settings are sent and confirmed), "tcp://HOST:PORT" is a server's raw mode
// (no line settings can be sent). A text with either scheme is the server's port even when the
// rest is wrong; it then cannot be opened, and says why.

bool Rfc2217Claims(const QString& text) {
  return text.startsWith(QLatin1String(Rfc2217Scheme), Qt::CaseInsensitive);
}

bool RawTcpClaims(const QString& text) {
  return text.startsWith(QLatin1String(RawTcpScheme), Qt::CaseInsensitive);
}

bool ServerTakesArgument(const QString&) {
  return true;
}

void ServerParse(TLineAddress& line) {
  const auto address = ParseRemoteAddress(line.Text, &line.Problem);
  if (!address) return;
  line.Host = address->host;
  line.Ipv6 = address->ipv6;
  line.Port = address->port;
}

// The address in its normal form ("rfc2217://rack7:4001").
QString ServerCanonical(const TLineAddress& line) {
  const auto address = ParseRemoteAddress(line.Text);
  return address ? address->Text() : QString();
}

TPortIdentity ServerIdentity(const TLineAddress& line, const QString&) {
  // Known by its address and what the server says of itself; this machine's sysfs knows
  // nothing of it.
  TPortIdentity identity;
  identity.Server = true;
  const QString canonical = ServerCanonical(line);
  identity.Device = canonical.isEmpty() ? line.Text : canonical;
  identity.ServerSignature = RemoteServerSignature(line.Text);
  return identity;
}

QString ServerDescribe(const TComAssignment& com, const QString& what) {
  if (!com.line.Problem.isEmpty()) return QStringLiteral(": not a usable network address");
  QString text = QStringLiteral(": network serial server, ") + what;
  if (const QString signature = RemoteServerSignature(com.line.Text); !signature.isEmpty())
    text += QStringLiteral(", the server says it is \"%1\"").arg(signature);
  return text;
}

void ServerList(const TLineAddress& line, QJsonObject& object, const QString& kind) {
  // An address that cannot be used is a server's all the same, of no kind that works.
  object.insert(QStringLiteral("kind"), line.Problem.isEmpty() ? kind : QStringLiteral("remote"));
  if (!line.Problem.isEmpty()) object.insert(QStringLiteral("problem"), line.Problem);
  const QString signature = RemoteServerSignature(line.Text);
  object.insert(QStringLiteral("server_signature"),
                signature.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(signature));
}

std::unique_ptr<TLineTransport> Rfc2217Transport() {
  return std::make_unique<TRemoteTransport>(TRemoteAddress::TKind::Rfc2217);
}

std::unique_ptr<TLineTransport> RawTcpTransport() {
  return std::make_unique<TRemoteTransport>(TRemoteAddress::TKind::RawTcp);
}

QString Rfc2217Describe(const TComAssignment& com) {
  return ServerDescribe(com, QStringLiteral("telnet COM port option"));
}

QString RawTcpDescribe(const TComAssignment& com) {
  return ServerDescribe(com, QStringLiteral("raw TCP (no line settings)"));
}

void Rfc2217List(const TLineAddress& line, QJsonObject& object) {
  ServerList(line, object, QStringLiteral("rfc2217"));
}

void RawTcpList(const TLineAddress& line, QJsonObject& object) {
  ServerList(line, object, QStringLiteral("tcp"));
}

// The rows.
const TLineKind LocalKind{"device",      LocalClaims,    LocalTakesArgument,
                          LocalParse,    LocalCanonical, LocalIdentity,
                          LocalDescribe, LocalList,      LocalTransport};
const TLineKind Rfc2217Kind{"rfc2217",       Rfc2217Claims,   ServerTakesArgument,
                            ServerParse,     ServerCanonical, ServerIdentity,
                            Rfc2217Describe, Rfc2217List,     Rfc2217Transport};
const TLineKind RawTcpKind{"tcp",          RawTcpClaims,    ServerTakesArgument,
                           ServerParse,    ServerCanonical, ServerIdentity,
                           RawTcpDescribe, RawTcpList,      RawTcpTransport};

QList<const TLineKind*>& Rows() {
  static QList<const TLineKind*> rows{&Rfc2217Kind, &RawTcpKind, &LocalKind};
  return rows;
}

const TLineKind& KindOf(const QString& text) {
  for (const TLineKind* kind : Rows()) {
    if (kind->Claims(text)) return *kind;
  }
  return LocalKind;
}

}  // namespace

QString TLineAddress::Title() const {
  if (Name.isEmpty() || Name == Text) return Text;
  return QStringLiteral("%1 (%2)").arg(Name, Text);
}

QString TLineAddress::Canonical() const {
  return Kind != nullptr ? Kind->Canonical(*this) : QString();
}

const QList<const TLineKind*>& LineKinds() {
  return Rows();
}

const TLineKind& LocalLineKind() {
  return LocalKind;
}

void AddLineKind(const TLineKind& kind) {
  if (!Rows().contains(&kind)) Rows().prepend(&kind);
}

TLineAddress ParseLine(const QString& text, const QString& name) {
  TLineAddress line;
  if (text.isEmpty()) return line;
  line.Kind = &KindOf(text);
  line.Text = text;
  line.Name = name;
  line.Kind->Parse(line);
  return line;
}

TLineAddress ParseLineArgument(const QString& text, const QString& name) {
  if (text.isEmpty() || !KindOf(text).TakesArgument(text)) return {};
  return ParseLine(text, name);
}
