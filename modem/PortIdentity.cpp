#include "modem/PortIdentity.h"

#include "modem/LineAddress.h"
#include "modem/PortFacts.h"

QString TPortIdentity::Key() const {
  if (Server) {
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
    identity.UsbId = UsbIdText(port.vendorId) + QLatin1Char(':') + UsbIdText(port.productId);
    identity.UsbSerial = port.serialNumber;
    identity.UsbPlace = port.usbInterface;
  }
  return identity;
}

TPortIdentity ReadPortIdentity(const TLineAddress& line, const QString& sysfsRoot) {
  if (line.Empty()) return {};
  return line.Kind->Identity(line, sysfsRoot);
}
