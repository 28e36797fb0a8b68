#include "services/PortIdentity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "modem/RemoteAddress.h"

namespace {

constexpr char DeviceRoot[] = "/dev/";
// The longest attribute read from sysfs; a serial number is far shorter.
constexpr qint64 AttributeLimit = 256;

QString Attribute(const QDir& dir, const char* name) {
  QFile file(dir.filePath(QLatin1String(name)));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.read(AttributeLimit)).trimmed();
}

}  // namespace

QString TPortIdentity::Key() const {
  if (IsRemoteAddress(Device)) {
    return ServerSignature.isEmpty()
               ? QStringLiteral("server %1").arg(Device)
               : QStringLiteral("server %1 signature %2").arg(Device, ServerSignature);
  }
  if (!UsbSerial.isEmpty()) {
    // The interface's number is the part of the place behind the colon ("1.0").
    const QString interface = UsbPlace.section(QLatin1Char(':'), 1);
    return QStringLiteral("usb %1 serial %2 interface %3").arg(UsbId, UsbSerial, interface);
  }
  if (!UsbPlace.isEmpty()) return QStringLiteral("usb %1 place %2").arg(UsbId, UsbPlace);
  return QStringLiteral("device %1").arg(Device);
}

TPortIdentity ReadPortIdentity(const QString& device, const QString& sysfsRoot) {
  TPortIdentity identity;
  if (IsRemoteAddress(device)) {
    const auto address = ParseRemoteAddress(device);
    identity.Device = address ? address->Text() : device;
    identity.ServerSignature = RemoteServerSignature(device);
    return identity;
  }
  identity.Device = QDir::cleanPath(QFileInfo(device).absoluteFilePath());
  const QString node = QFileInfo(identity.Device).canonicalFilePath();
  if (node.isEmpty()) return identity;
  identity.KernelName =
      node.startsWith(QLatin1String(DeviceRoot)) ? node.mid(int(sizeof DeviceRoot) - 1) : node;

  // A tty's device link leads into the device tree: for a USB serial adapter to the port under
  // the adapter's interface, for a USB modem (cdc_acm) to the interface itself.
  const QString link = QDir(sysfsRoot).filePath(
      QStringLiteral("class/tty/%1/device").arg(QFileInfo(node).fileName()));
  QString at = QFileInfo(link).canonicalFilePath();
  const QString top = QDir::cleanPath(sysfsRoot);
  while (!at.isEmpty() && at.startsWith(top) && at != top) {
    const QDir dir(at);
    if (QFileInfo::exists(dir.filePath(QStringLiteral("bInterfaceNumber")))) {
      QDir usbDevice(at);
      if (!usbDevice.cdUp()) break;
      identity.UsbPlace = dir.dirName();
      identity.UsbId =
          Attribute(usbDevice, "idVendor") + QLatin1Char(':') + Attribute(usbDevice, "idProduct");
      identity.UsbSerial = Attribute(usbDevice, "serial");
      break;
    }
    at = QFileInfo(at).path();
  }
  return identity;
}
