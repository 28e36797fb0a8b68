#include "services/ModemManagerGuard.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFileInfo>
#include <QVariantMap>
#include <chrono>
#include <utility>

#include "messages/Diagnostics.h"
#include "modem/SerialLink.h"
#include "services/PortIdentity.h"

namespace {

using std::chrono::milliseconds;

constexpr char Service[] = "org.freedesktop.ModemManager1";
constexpr char ManagerPath[] = "/org/freedesktop/ModemManager1";
constexpr char ManagerInterface[] = "org.freedesktop.ModemManager1";
constexpr char ModemInterface[] = "org.freedesktop.ModemManager1.Modem";
constexpr char ObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
constexpr char UdevRuleExample[] = "/usr/share/doc/htflash/examples/60-htflash-modem.rules";

// A service that answers at all answers these within a fraction of a second; one that hangs
// must not hold a flash for the bus's default of 25 seconds.
constexpr auto ListTimeout = milliseconds(2000);
constexpr auto InhibitTimeout = milliseconds(5000);

// The ports of one modem object: its primary port and every port it lists (a(su): name and
// type), by their names under /dev.
struct TManagedModem {
  QString Device;
  QStringList Ports;
};

QStringList ReadPorts(const QVariant& value) {
  QStringList names;
  if (!value.canConvert<QDBusArgument>()) return names;
  const QDBusArgument ports = value.value<QDBusArgument>();
  if (ports.currentType() != QDBusArgument::ArrayType) return names;
  ports.beginArray();
  while (!ports.atEnd()) {
    QString name;
    uint type = 0;
    ports.beginStructure();
    ports >> name >> type;
    ports.endStructure();
    names << name;
  }
  ports.endArray();
  return names;
}

// The modems in a GetManagedObjects reply: a{oa{sa{sv}}}.
QList<TManagedModem> ReadModems(const QDBusArgument& objects) {
  QList<TManagedModem> modems;
  objects.beginMap();
  while (!objects.atEnd()) {
    QDBusObjectPath path;
    objects.beginMapEntry();
    objects >> path;
    objects.beginMap();
    while (!objects.atEnd()) {
      QString interface;
      QVariantMap properties;
      objects.beginMapEntry();
      objects >> interface >> properties;
      objects.endMapEntry();
      if (interface != QLatin1String(ModemInterface)) continue;
      TManagedModem modem;
      modem.Device = properties.value(QStringLiteral("Device")).toString();
      modem.Ports = ReadPorts(properties.value(QStringLiteral("Ports")));
      modem.Ports << properties.value(QStringLiteral("PrimaryPort")).toString();
      modems << modem;
    }
    objects.endMap();
    objects.endMapEntry();
  }
  objects.endMap();
  return modems;
}

QDBusConnection Bus() {
  return QDBusConnection::systemBus();
}

bool ServiceRuns() {
  QDBusConnection bus = Bus();
  if (!bus.isConnected() || bus.interface() == nullptr) return false;
  return bus.interface()->isServiceRegistered(QLatin1String(Service)).value();
}

}  // namespace

TModemManagerGuard::TModemManagerGuard(TDeviceFor deviceFor)
    : m_deviceFor(deviceFor ? std::move(deviceFor) : TDeviceFor(&SerialLink::DeviceFor)) {}

TModemManagerGuard::~TModemManagerGuard() {
  ReleaseAll();
}

QString TModemManagerGuard::ManagedDevice(int port, const QString& device) const {
  const TPortIdentity identity = ReadPortIdentity(device);
  if (identity.KernelName.isEmpty()) return {};
  QDBusMessage list = QDBusMessage::createMethodCall(
      QLatin1String(Service), QLatin1String(ManagerPath), QLatin1String(ObjectManagerInterface),
      QStringLiteral("GetManagedObjects"));
  const QDBusMessage reply = Bus().call(list, QDBus::Block, int(ListTimeout.count()));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    Diagnose(QStringLiteral("htflash: COM%1: ModemManager runs, but did not list its modems "
                            "(%2); it may send its own commands to the modem on %3")
                 .arg(port)
                 .arg(reply.errorMessage(), device));
    return {};
  }
  const QString shortName = QFileInfo(identity.KernelName).fileName();
  for (const TManagedModem& modem :
       ReadModems(reply.arguments().constFirst().value<QDBusArgument>())) {
    if (modem.Ports.contains(identity.KernelName) || modem.Ports.contains(shortName))
      return modem.Device;
  }
  return {};
}

bool TModemManagerGuard::Inhibit(const QString& uid, bool inhibit, QString& why) const {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QLatin1String(Service), QLatin1String(ManagerPath), QLatin1String(ManagerInterface),
      QStringLiteral("InhibitDevice"));
  call << uid << inhibit;
  const QDBusMessage reply = Bus().call(call, QDBus::Block, int(InhibitTimeout.count()));
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  why = reply.errorName().isEmpty()
            ? reply.errorMessage()
            : reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
  return false;
}

void TModemManagerGuard::Claim(int port) {
  if (m_claimed.contains(port) || !ServiceRuns()) return;
  const QString device = m_deviceFor(port);
  const QString uid = ManagedDevice(port, device);
  if (uid.isEmpty()) return;
  bool held = false;
  for (const auto& [other, otherUid] : m_claimed) held = held || otherUid == uid;
  QString why;
  if (!held && !Inhibit(uid, true, why)) {
    Diagnose(QStringLiteral("htflash: COM%1: ModemManager manages the modem on %2 and refused to "
                            "leave it alone for this run (%3); it may send its own commands in "
                            "the middle of a probe or an upload. The udev rule example %4 keeps "
                            "it away from the modem for good (see the manual page).")
                 .arg(port)
                 .arg(device, why, QLatin1String(UdevRuleExample)));
    return;
  }
  m_claimed.emplace(port, uid);
  Diagnose(QStringLiteral("htflash: COM%1: ModemManager leaves the modem on %2 (device %3) alone "
                          "for this run")
               .arg(port)
               .arg(device, uid));
}

void TModemManagerGuard::Release(int port) {
  const auto claim = m_claimed.find(port);
  if (claim == m_claimed.end()) return;
  const QString uid = claim->second;
  m_claimed.erase(claim);
  for (const auto& [other, otherUid] : m_claimed) {
    if (otherUid == uid) return;
  }
  QString why;
  if (!Inhibit(uid, false, why)) {
    Diagnose(QStringLiteral("htflash: COM%1: ModemManager did not take the modem (device %2) "
                            "back (%3); it does when this program ends")
                 .arg(port)
                 .arg(uid, why));
  }
}

void TModemManagerGuard::ReleaseAll() {
  while (!m_claimed.empty()) Release(m_claimed.begin()->first);
}
