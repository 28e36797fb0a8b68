#include "services/ModemManagerGuard.h"

#include <QFileInfo>
#include <QStringList>
#include <cstring>
#include <utility>

#include "messages/Diagnostics.h"
#include "modem/PortChoice.h"
#include "modem/PortIdentity.h"

namespace {

using TOutcome = TBusConnection::TOutcome;
using TReply = TBusConnection::TReply;

constexpr char Service[] = "org.freedesktop.ModemManager1";
constexpr char ManagerPath[] = "/org/freedesktop/ModemManager1";
constexpr char ModemInterface[] = "org.freedesktop.ModemManager1.Modem";
constexpr char UdevRuleExample[] = "/usr/share/doc/htflash/examples/60-htflash-modem.rules";

constexpr TBusMethod NameHasOwner{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner"};
constexpr TBusMethod GetManagedObjects{Service, ManagerPath, "org.freedesktop.DBus.ObjectManager",
                                       "GetManagedObjects"};
constexpr TBusMethod InhibitDevice{Service, ManagerPath, "org.freedesktop.ModemManager1",
                                   "InhibitDevice"};

// The shapes of the answers read: whether a name has an owner, the service's objects with
// their interfaces and properties, and a modem's ports (name and type).
constexpr char OwnerShape[] = "b";
constexpr char ObjectsShape[] = "a{oa{sa{sv}}}";
constexpr char PortsShape[] = "a(su)";
constexpr char NoValues[] = "";

// Whether the answer's values have the type `shape`; `why` says which they have otherwise.
bool HasShape(const TReply& reply, const char* shape, QString& why) {
  const char* got = sd_bus_message_get_signature(reply.Message.get(), 1);
  if (got != nullptr && std::strcmp(got, shape) == 0) return true;
  why = QStringLiteral("its answer has the type \"%1\", not \"%2\"")
            .arg(QString::fromUtf8(got != nullptr ? got : ""), QLatin1String(shape));
  return false;
}

QString Unreadable(int error) {
  return QStringLiteral("its answer could not be read (%1)").arg(SystemReason(-error));
}

// The ports of one modem object: its primary port and every port it lists, by their names
// under /dev; properties of another type than the service gives them are passed over.
struct TManagedModem {
  QString Device;
  QStringList Ports;
};

// Each reader below reads one value of an answer whose type has been checked and returns the
// library's result: negative when the value could not be read as its type says.

// A variant holding `shape`: `read` reads its value; a variant of another type is passed over.
template <typename TRead>
int ReadVariant(sd_bus_message* m, const char* shape, TRead read) {
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, nullptr, &contents);
  if (r < 0) return r;
  if (contents == nullptr || std::strcmp(contents, shape) != 0) return sd_bus_message_skip(m, "v");
  if ((r = sd_bus_message_enter_container(m, 'v', shape)) < 0) return r;
  if ((r = read()) < 0) return r;
  return sd_bus_message_exit_container(m);
}

int ReadText(sd_bus_message* m, QString& text) {
  const char* value = nullptr;
  const int r = sd_bus_message_read(m, "s", &value);
  if (r >= 0) text = QString::fromUtf8(value);
  return r;
}

// A modem's ports, a(su): the names.
int ReadPorts(sd_bus_message* m, QStringList& ports) {
  int r = sd_bus_message_enter_container(m, 'a', "(su)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "su")) > 0) {
    const char* name = nullptr;
    std::uint32_t type = 0;
    if ((r = sd_bus_message_read(m, "su", &name, &type)) < 0) return r;
    ports << QString::fromUtf8(name);
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The modem interface's properties, a{sv}.
int ReadModemProperties(sd_bus_message* m, TManagedModem& modem) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
    if (std::strcmp(name, "Device") == 0) {
      r = ReadVariant(m, "s", [&] { return ReadText(m, modem.Device); });
    } else if (std::strcmp(name, "PrimaryPort") == 0) {
      QString port;
      r = ReadVariant(m, "s", [&] {
        const int read = ReadText(m, port);
        if (read >= 0) modem.Ports << port;
        return read;
      });
    } else if (std::strcmp(name, "Ports") == 0) {
      r = ReadVariant(m, PortsShape, [&] { return ReadPorts(m, modem.Ports); });
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The modems of a GetManagedObjects answer whose type has been checked.
int ReadModems(sd_bus_message* m, QList<TManagedModem>& modems) {
  int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
    if ((r = sd_bus_message_skip(m, "o")) < 0 ||
        (r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0)
      return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
      const char* interface = nullptr;
      if ((r = sd_bus_message_read(m, "s", &interface)) < 0) return r;
      if (std::strcmp(interface, ModemInterface) == 0) {
        TManagedModem modem;
        r = ReadModemProperties(m, modem);
        if (!modem.Device.isEmpty()) modems << modem;
      } else {
        r = sd_bus_message_skip(m, "a{sv}");
      }
      if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 ||
        (r = sd_bus_message_exit_container(m)) < 0)
      return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

TModemManagerGuard::TModemManagerGuard(TLineFor lineFor)
    : m_lineFor(lineFor ? std::move(lineFor) : TLineFor(&ComLineNow)),
      m_bus(std::make_unique<TBusConnection>(TBusConnection::TBus::System)) {}

TModemManagerGuard::~TModemManagerGuard() {
  ReleaseAll();
}

void TModemManagerGuard::Abort() {
  m_bus->Abort();
}

void TModemManagerGuard::GiveUp(const QString& line) {
  m_gaveUp = true;
  Diagnose(line + QStringLiteral("; ModemManager is not asked again in this run and may send its "
                                 "own commands to the modems. The udev rule example %1 keeps it "
                                 "away from a modem for good (see the manual page).")
                      .arg(QLatin1String(UdevRuleExample)));
}

bool TModemManagerGuard::ServiceRuns(const TLineAddress& line) {
  if (m_gaveUp || m_bus->Aborted()) return false;
  if (!m_bus->Connected()) {
    const TReply connected = m_bus->Connect(BusBound);
    if (connected.Outcome == TOutcome::NoBus) {
      // No system bus, so no ModemManager on it: nothing to ask, nothing to say.
      m_gaveUp = true;
      return false;
    }
    if (connected.Outcome == TOutcome::Stopping) return false;
    if (connected.Outcome != TOutcome::Reply) {
      GiveUp(QStringLiteral("htflash: %1: the system bus (%2) could not be used (%3)")
                 .arg(line.Name, m_bus->Address(), TBusConnection::Failure(connected, BusBound)));
      return false;
    }
  }
  const TReply owner = m_bus->Call(m_bus->NewCall(NameHasOwner, "s", Service), BusBound);
  if (owner.Outcome == TOutcome::Stopping) return false;
  QString why;
  int owned = 0;
  if (owner.Outcome != TOutcome::Reply) {
    why = TBusConnection::Failure(owner, BusBound);
  } else if (HasShape(owner, OwnerShape, why)) {
    const int read = sd_bus_message_read(owner.Message.get(), OwnerShape, &owned);
    if (read >= 0) return owned != 0;
    why = Unreadable(read);
  }
  GiveUp(QStringLiteral("htflash: %1: the system bus did not say whether ModemManager runs (%2)")
             .arg(line.Name, why));
  return false;
}

QString TModemManagerGuard::ManagedDevice(const TLineAddress& line) {
  const TPortIdentity identity = ReadPortIdentity(line);
  if (identity.KernelName.isEmpty()) return {};
  const TReply reply = m_bus->Call(m_bus->NewCall(GetManagedObjects), BusBound);
  if (reply.Outcome == TOutcome::Stopping) return {};
  QString why;
  if (reply.Outcome != TOutcome::Reply) {
    why = TBusConnection::Failure(reply, BusBound);
  } else if (HasShape(reply, ObjectsShape, why)) {
    QList<TManagedModem> modems;
    const int read = ReadModems(reply.Message.get(), modems);
    if (read >= 0) {
      const QString shortName = QFileInfo(identity.KernelName).fileName();
      for (const TManagedModem& modem : modems) {
        if (modem.Ports.contains(identity.KernelName) || modem.Ports.contains(shortName))
          return modem.Device;
      }
      return {};
    }
    why = Unreadable(read);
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
    const TReply reply =
        m_bus->Call(m_bus->NewCall(InhibitDevice, "sb", uid.toUtf8().constData(), 1), InhibitBound);
    if (reply.Outcome == TOutcome::Stopping) return;
    QString why;
    if (reply.Outcome != TOutcome::Reply) {
      why = TBusConnection::Failure(reply, InhibitBound);
    } else {
      HasShape(reply, NoValues, why);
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
  if (!m_bus->Connected() || m_gaveUp) return;
  const TReply reply =
      m_bus->Call(m_bus->NewCall(InhibitDevice, "sb", uid.toUtf8().constData(), 0), InhibitBound);
  // Ending: the request was sent, and the connection's end takes the modem back in any case.
  if (reply.Outcome == TOutcome::Stopping || reply.Outcome == TOutcome::Reply) return;
  if (reply.Outcome != TOutcome::Error) m_gaveUp = true;
  Diagnose(QStringLiteral("htflash: %1: ModemManager did not take the modem (device %2) "
                          "back (%3); it does when this program ends")
               .arg(m_lineFor(port).Name, uid, TBusConnection::Failure(reply, InhibitBound)));
}

void TModemManagerGuard::ReleaseAll() {
  while (!m_claimed.empty()) Release(m_claimed.begin()->first);
}
