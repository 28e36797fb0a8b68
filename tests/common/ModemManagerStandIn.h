#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

// What the tests' stand-ins for ModemManager share: its names on the bus, the shape of its
// list of modems (GetManagedObjects: a{oa{sa{sv}}}, each modem's ports as a(su)), its refusal,
// and putting a stand-in's manager object on a private bus and taking it off again.

inline constexpr char ModemManagerService[] = "org.freedesktop.ModemManager1";
inline constexpr char ModemManagerPath[] = "/org/freedesktop/ModemManager1";
inline constexpr char ModemManagerModemInterface[] = "org.freedesktop.ModemManager1.Modem";

// One of a modem's ports: its name and ModemManager's type number (3 AT, 6 QMI).
struct TMmPort {
  QString name;
  uint type = 0;
};

inline QDBusArgument& operator<<(QDBusArgument& argument, const TMmPort& port) {
  argument.beginStructure();
  argument << port.name << port.type;
  argument.endStructure();
  return argument;
}
inline const QDBusArgument& operator>>(const QDBusArgument& argument, TMmPort& port) {
  argument.beginStructure();
  argument >> port.name >> port.type;
  argument.endStructure();
  return argument;
}

Q_DECLARE_METATYPE(TMmPort)

using TMmInterfaces = QMap<QString, QVariantMap>;
using TMmObjects = QMap<QDBusObjectPath, TMmInterfaces>;

inline void RegisterModemManagerTypes() {
  qDBusRegisterMetaType<TMmPort>();
  qDBusRegisterMetaType<QList<TMmPort>>();
  qDBusRegisterMetaType<TMmInterfaces>();
  qDBusRegisterMetaType<TMmObjects>();
}

// A modem's properties as the list gives them: its device, its primary port and all its ports.
inline QVariantMap ModemProperties(const QString& device, const QString& primaryPort,
                                   const QList<TMmPort>& ports) {
  QVariantMap modem;
  modem.insert(QStringLiteral("Device"), device);
  modem.insert(QStringLiteral("PrimaryPort"), primaryPort);
  modem.insert(QStringLiteral("Ports"), QVariant::fromValue(ports));
  return modem;
}

// The service's refusal to leave a device alone.
inline bool SendRefusal(const QDBusMessage& message, const QDBusConnection& connection) {
  return connection.send(message.createErrorReply(
      QStringLiteral("org.freedesktop.ModemManager1.Error.Core.Unauthorized"),
      QStringLiteral("Not authorized to control the device")));
}

// Connects to the bus at `address` under the connection name `name` and offers `standIn` there
// as ModemManager's manager object; false, with the bus's word in `why`, when that fails.
inline bool PublishStandIn(const QString& address, const QString& name, QDBusVirtualObject* standIn,
                           QString* why = nullptr) {
  QDBusConnection bus = QDBusConnection::connectToBus(address, name);
  const bool ok = bus.isConnected() &&
                  bus.registerVirtualObject(QLatin1String(ModemManagerPath), standIn) &&
                  bus.registerService(QLatin1String(ModemManagerService));
  if (!ok && why) *why = bus.lastError().message();
  return ok;
}

// Takes the stand-in published under the connection name `name` off its bus.
inline void WithdrawStandIn(const QString& name) {
  QDBusConnection bus{name};
  if (bus.isConnected()) {
    bus.unregisterService(QLatin1String(ModemManagerService));
    bus.unregisterObject(QLatin1String(ModemManagerPath));
  }
  QDBusConnection::disconnectFromBus(name);
}
