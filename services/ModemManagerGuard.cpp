#include "services/ModemManagerGuard.h"

#include <QFileInfo>
#include <QStringList>
#include <utility>

#include "messages/Diagnostics.h"
#include "modem/PortChoice.h"
#include "modem/PortIdentity.h"
#include "services/SystemBus.h"

namespace {

using std::chrono::milliseconds;
using TOutcome = TSystemBus::TOutcome;

constexpr char Service[] = "org.freedesktop.ModemManager1";
constexpr char ManagerPath[] = "/org/freedesktop/ModemManager1";
constexpr char ManagerInterface[] = "org.freedesktop.ModemManager1";
constexpr char ModemInterface[] = "org.freedesktop.ModemManager1.Modem";
constexpr char ObjectManagerInterface[] = "org.freedesktop.DBus.ObjectManager";
constexpr char BusName[] = "org.freedesktop.DBus";
constexpr char BusPath[] = "/org/freedesktop/DBus";
constexpr char UdevRuleExample[] = "/usr/share/doc/htflash/examples/60-htflash-modem.rules";

// The shapes of the answers read: whether a name has an owner, the service's objects with
// their interfaces and properties, and a modem's ports (name and type).
constexpr char OwnerShape[] = "b";
constexpr char ObjectsShape[] = "a{oa{sa{sv}}}";
constexpr char PortsShape[] = "a(su)";
constexpr char NoValues[] = "";

QString Seconds(milliseconds bound) {
  return QString::number(double(bound.count()) / 1000.0, 'f', 1);
}

// Why a call came to nothing, for the line that says so.
QString Failure(const TSystemBus::TReply& reply, milliseconds bound) {
  switch (reply.Outcome) {
    case TOutcome::TimeUp:
      return QStringLiteral("no answer within %1 s").arg(Seconds(bound));
    case TOutcome::NoBus:
      return QStringLiteral("no bus: ") + reply.Why;
    default:
      return reply.Why;
  }
}

QString WrongShape(const QByteArray& got, const char* wanted) {
  return QStringLiteral("its answer has the type \"%1\", not \"%2\"")
      .arg(QString::fromLatin1(got), QLatin1String(wanted));
}

// The ports of one modem object: its primary port and every port it lists, by their names
// under /dev; properties of another type than the service gives them are passed over.
struct TManagedModem {
  QString Device;
  QStringList Ports;
};

const BusWire::TValue* Inner(const BusWire::TValue& variant, const char* shape) {
  if (variant.Type() != 'v' || variant.Items.size() != 1) return nullptr;
  const BusWire::TValue& value = variant.Items.front();
  return value.Signature == shape ? &value : nullptr;
}

// The modems of a GetManagedObjects answer whose type has been checked.
QList<TManagedModem> ReadModems(const BusWire::TValue& objects) {
  QList<TManagedModem> modems;
  for (const BusWire::TValue& object : objects.Items) {
    for (const BusWire::TValue& interface : object.Items[1].Items) {
      if (interface.Items[0].Text != QLatin1String(ModemInterface)) continue;
      TManagedModem modem;
      for (const BusWire::TValue& property : interface.Items[1].Items) {
        const QString& name = property.Items[0].Text;
        if (name == QLatin1String("Device")) {
          if (const BusWire::TValue* v = Inner(property.Items[1], "s")) modem.Device = v->Text;
        } else if (name == QLatin1String("PrimaryPort")) {
          if (const BusWire::TValue* v = Inner(property.Items[1], "s")) modem.Ports << v->Text;
        } else if (name == QLatin1String("Ports")) {
          if (const BusWire::TValue* v = Inner(property.Items[1], PortsShape)) {
            for (const BusWire::TValue& port : v->Items) modem.Ports << port.Items[0].Text;
          }
        }
      }
      if (!modem.Device.isEmpty()) modems << modem;
    }
  }
  return modems;
}

}  // namespace

TModemManagerGuard::TModemManagerGuard(TLineFor lineFor)
    : m_lineFor(lineFor ? std::move(lineFor) : TLineFor(&ComLineNow)) {}

TModemManagerGuard::~TModemManagerGuard() {
  ReleaseAll();
}

void TModemManagerGuard::GiveUp(const QString& line) {
  m_gaveUp = true;
  Diagnose(line + QStringLiteral("; ModemManager is not asked again in this run and may send its "
                                 "own commands to the modems. The udev rule example %1 keeps it "
                                 "away from a modem for good (see the manual page).")
                      .arg(QLatin1String(UdevRuleExample)));
}

bool TModemManagerGuard::ServiceRuns(const TLineAddress& line) {
  if (m_gaveUp) return false;
  if (!m_bus) m_bus = std::make_unique<TSystemBus>();
  if (!m_bus->Connected()) {
    const TSystemBus::TReply connected = m_bus->Connect(BusBound);
    if (connected.Outcome == TOutcome::NoBus) {
      // No system bus, so no ModemManager on it: nothing to ask, nothing to say.
      m_gaveUp = true;
      return false;
    }
    if (connected.Outcome == TOutcome::Stopping) return false;
    if (connected.Outcome != TOutcome::Reply) {
      GiveUp(QStringLiteral("htflash: %1: the system bus (%2) could not be used (%3)")
                 .arg(line.Name, m_bus->Address(), Failure(connected, BusBound)));
      return false;
    }
  }
  const TSystemBus::TReply owner = m_bus->Call(
      QLatin1String(BusName), QLatin1String(BusPath), QLatin1String(BusName),
      QStringLiteral("NameHasOwner"), "s", {BusWire::String(QLatin1String(Service))}, BusBound);
  if (owner.Outcome == TOutcome::Stopping) return false;
  QString why;
  if (owner.Outcome != TOutcome::Reply) {
    why = Failure(owner, BusBound);
  } else if (owner.Message.Signature != OwnerShape) {
    why = WrongShape(owner.Message.Signature, OwnerShape);
  } else {
    return owner.Message.Body.front().Bool();
  }
  GiveUp(QStringLiteral("htflash: %1: the system bus did not say whether ModemManager runs (%2)")
             .arg(line.Name, why));
  return false;
}

QString TModemManagerGuard::ManagedDevice(const TLineAddress& line) {
  const TPortIdentity identity = ReadPortIdentity(line);
  if (identity.KernelName.isEmpty()) return {};
  const TSystemBus::TReply reply = m_bus->Call(
      QLatin1String(Service), QLatin1String(ManagerPath), QLatin1String(ObjectManagerInterface),
      QStringLiteral("GetManagedObjects"), {}, {}, BusBound);
  if (reply.Outcome == TOutcome::Stopping) return {};
  QString why;
  if (reply.Outcome != TOutcome::Reply) {
    why = Failure(reply, BusBound);
  } else if (reply.Message.Signature != ObjectsShape) {
    why = WrongShape(reply.Message.Signature, ObjectsShape);
  } else {
    const QString shortName = QFileInfo(identity.KernelName).fileName();
    for (const TManagedModem& modem : ReadModems(reply.Message.Body.front())) {
      if (modem.Ports.contains(identity.KernelName) || modem.Ports.contains(shortName))
        return modem.Device;
    }
    return {};
  }
  GiveUp(QStringLiteral("htflash: %1: ModemManager runs, but did not list its modems (%2); it "
                        "may send its own commands to the modem on %3")
             .arg(line.Name, why, line.Text));
  return {};
}

void TModemManagerGuard::Claim(int port) {
  if (m_claimed.contains(port)) return;
  const TLineAddress line = m_lineFor(port);
  if (!ServiceRuns(line)) return;
  const QString uid = ManagedDevice(line);
  if (uid.isEmpty()) return;
  bool held = false;
  for (const auto& [other, otherUid] : m_claimed) held = held || otherUid == uid;
  if (!held) {
    const TSystemBus::TReply reply =
        m_bus->Call(QLatin1String(Service), QLatin1String(ManagerPath),
                    QLatin1String(ManagerInterface), QStringLiteral("InhibitDevice"), "sb",
                    {BusWire::String(uid), BusWire::Boolean(true)}, InhibitBound);
    if (reply.Outcome == TOutcome::Stopping) return;
    QString why;
    if (reply.Outcome != TOutcome::Reply) {
      why = Failure(reply, InhibitBound);
    } else if (reply.Message.Signature != NoValues) {
      why = WrongShape(reply.Message.Signature, NoValues);
    }
    if (!why.isEmpty()) {
      GiveUp(QStringLiteral("htflash: %1: ModemManager manages the modem on %2 and refused to "
                            "leave it alone for this run (%3); it may send its own commands in "
                            "the middle of a probe or an upload")
                 .arg(line.Name, line.Text, why));
      return;
    }
  }
  m_claimed.emplace(port, uid);
  Diagnose(QStringLiteral("htflash: %1: ModemManager leaves the modem on %2 (device %3) alone "
                          "for this run")
               .arg(line.Name, line.Text, uid));
}

void TModemManagerGuard::Release(int port) {
  const auto claim = m_claimed.find(port);
  if (claim == m_claimed.end()) return;
  const QString uid = claim->second;
  m_claimed.erase(claim);
  for (const auto& [other, otherUid] : m_claimed) {
    if (otherUid == uid) return;
  }
  // A bus that failed has dropped the connection, and with it the request; one that failed to
  // answer in time is asked nothing more, and lets the modem go when the program ends.
  if (!m_bus || !m_bus->Connected() || m_gaveUp) return;
  const TSystemBus::TReply reply =
      m_bus->Call(QLatin1String(Service), QLatin1String(ManagerPath),
                  QLatin1String(ManagerInterface), QStringLiteral("InhibitDevice"), "sb",
                  {BusWire::String(uid), BusWire::Boolean(false)}, InhibitBound);
  // Ending: the request was sent, and the connection's end takes the modem back in any case.
  if (reply.Outcome == TOutcome::Stopping || reply.Outcome == TOutcome::Reply) return;
  if (reply.Outcome != TOutcome::Error) m_gaveUp = true;
  Diagnose(QStringLiteral("htflash: %1: ModemManager did not take the modem (device %2) "
                          "back (%3); it does when this program ends")
               .arg(m_lineFor(port).Name, uid, Failure(reply, InhibitBound)));
}

void TModemManagerGuard::ReleaseAll() {
  while (!m_claimed.empty()) Release(m_claimed.begin()->first);
}
