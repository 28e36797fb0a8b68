#include "services/PortIdentity.h"

#include <QDir>
#include <QFileInfo>

#include "modem/PortChoice.h"
#include "modem/PortFacts.h"
#include "modem/RemoteAddress.h"

namespace {

constexpr char DeviceRoot[] = "/dev/";

QString Hex4(std::uint16_t value) {
  return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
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

TPortIdentity PortIdentityOf(const QString& device, const QString& kernelName,
                             const TPortDescription& port) {
  TPortIdentity identity;
  identity.Device = device;
  identity.KernelName = kernelName;
  // A USB port is known by its adapter only where its interface is known too: a multi-port
  // adapter's ports share everything else.
  if (port.usb && !port.usbInterface.isEmpty()) {
    identity.UsbId = Hex4(port.vendorId) + QLatin1Char(':') + Hex4(port.productId);
    identity.UsbSerial = port.serialNumber;
    identity.UsbPlace = port.usbInterface;
  }
  return identity;
}

TPortIdentity ReadPortIdentity(const QString& device, const QString& sysfsRoot) {
  if (IsRemoteAddress(device)) {
    // A network serial server's port is known by its address and what the server says of
    // itself; this machine's sysfs knows nothing of it.
    TPortIdentity identity;
    const auto address = ParseRemoteAddress(device);
    identity.Device = address ? address->Text() : device;
    identity.ServerSignature = RemoteServerSignature(device);
    return identity;
  }
  // The name as the port opens it: a bare name ("ttyUSB0") is the device under /dev.
  const QString path = QDir::cleanPath(QFileInfo(PortDevicePath(device)).absoluteFilePath());
  const QString node = QFileInfo(path).canonicalFilePath();
  TPortIdentity identity;
  identity.Device = path;
  if (node.isEmpty()) return identity;
  const QString kernelName =
      node.startsWith(QLatin1String(DeviceRoot)) ? node.mid(int(sizeof DeviceRoot) - 1) : node;
  // A pseudo-terminal or a name sysfs does not know has no facts: it is known by its path.
  const std::optional<TPortDescription> port = ReadPortFacts(QFileInfo(node).fileName(), sysfsRoot);
  return PortIdentityOf(path, kernelName, port.value_or(TPortDescription{}));
}
