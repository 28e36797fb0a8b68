#include "modem/PortFacts.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace {

// The longest attribute read from sysfs; a serial number or a product's name is far shorter.
constexpr qint64 AttributeLimit = 256;

// True while `dir` lies below the device tree `devicesRoot`; the walks up from a port stop
// there.
bool Below(const QString& dir, const QString& devicesRoot) {
  return !devicesRoot.isEmpty() && dir.size() > devicesRoot.size() &&
         dir.startsWith(devicesRoot + QLatin1Char('/'));
}

}  // namespace

QString UsbIdText(std::uint16_t id) {
  return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0'));
}

QString ReadSysfsLine(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.read(AttributeLimit)).trimmed();
}

QString ResolvedPath(const QString& path) {
  return QFileInfo(path).canonicalFilePath();
}

std::optional<TPortDescription> ReadPortFacts(const QString& name, const QString& sysRoot,
                                              const QString& devRoot) {
  const QString devicesRoot = ResolvedPath(sysRoot + QStringLiteral("/devices"));
  const QString hardware =
      ResolvedPath(sysRoot + QStringLiteral("/class/tty/") + name + QStringLiteral("/device"));
  if (hardware.isEmpty()) return std::nullopt;

  TPortDescription port;
  port.device = devRoot + QLatin1Char('/') + name;
  // Newer kernels put serial core "port" and "ctrl" devices between a UART and its
  // controller; the controller's driver is the one that says what the port is.
  QString dir = hardware;
  for (int level = 0; level < 4 && Below(dir, devicesRoot); ++level, dir = QFileInfo(dir).path()) {
    const QString driver = QFileInfo(ResolvedPath(dir + QStringLiteral("/driver"))).fileName();
    if (driver.isEmpty() && level > 0) continue;
    if (port.driver.isEmpty() || !driver.isEmpty()) port.driver = driver;
    if (port.driver != QLatin1String("port") && port.driver != QLatin1String("ctrl")) break;
  }

  // A USB serial adapter's port is a device of its own, named as the tty, under the USB
  // interface; the interface is its place.
  QString place = hardware;
  if (QFileInfo(hardware).fileName() == name) {
    place = QFileInfo(hardware).path();
    const QString portNumber = ReadSysfsLine(hardware + QStringLiteral("/port_number"));
    if (!portNumber.isEmpty() && portNumber != QLatin1String("0"))
      place += QStringLiteral("#") + portNumber;
  }
  port.physicalPlace = Below(place, devicesRoot) ? place.mid(devicesRoot.size()) : place;

  // The USB device the port belongs to: the first ancestor that carries USB ids; the interface
  // is the step below it on the way up.
  QString below;
  for (QString at = hardware; Below(at, devicesRoot); below = at, at = QFileInfo(at).path()) {
    if (!QFileInfo::exists(at + QStringLiteral("/idVendor"))) continue;
    port.usb = true;
    port.vendorId = static_cast<std::uint16_t>(
        ReadSysfsLine(at + QStringLiteral("/idVendor")).toUShort(nullptr, 16));
    port.productId = static_cast<std::uint16_t>(
        ReadSysfsLine(at + QStringLiteral("/idProduct")).toUShort(nullptr, 16));
    port.manufacturer = ReadSysfsLine(at + QStringLiteral("/manufacturer"));
    port.description = ReadSysfsLine(at + QStringLiteral("/product"));
    port.serialNumber = ReadSysfsLine(at + QStringLiteral("/serial"));
    if (!below.isEmpty()) port.usbInterface = QFileInfo(below).fileName();
    break;
  }
  port.onBoard = !port.usb;
  return port;
}

QString PortFactsText(const TPortDescription& port) {
  QStringList facts;
  if (!port.driver.isEmpty()) facts << port.driver;
  if (port.usb) {
    facts << QStringLiteral("USB %1:%2").arg(UsbIdText(port.vendorId), UsbIdText(port.productId));
  } else if (port.onBoard) {
    facts << QStringLiteral("on-board UART");
  }
  if (!port.manufacturer.isEmpty()) facts << port.manufacturer;
  if (!port.description.isEmpty()) facts << port.description;
  if (!port.serialNumber.isEmpty())
    facts << QStringLiteral("serial number %1").arg(port.serialNumber);
  if (!port.stableName.isEmpty()) facts << QStringLiteral("also %1").arg(port.stableName);
  return facts.join(QStringLiteral(", "));
}
