#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// One serial port of the machine, as far as the platform knows it.
struct TPortDescription {
  QString device;  // "/dev/ttyUSB0"
  QString driver;  // "ftdi_sio", "cdc_acm", "serial"
  bool usb = false;
  std::uint16_t vendorId = 0;   // USB only
  std::uint16_t productId = 0;  // USB only
  QString manufacturer;
  QString description;  // the product's own name, or what the platform calls the port
  QString serialNumber;
  // The USB interface the port belongs to, as the bus names it ("1-1.2:1.0"): a multi-port
  // adapter's ports differ by it. USB only.
  QString usbInterface;
  // The hardware's path in sysfs, without the port's own name, so that an adapter renumbered
  // from ttyUSB0 to ttyUSB1 keeps its place.
  QString physicalPlace;
  // A UART of the machine itself or of a card in it; ordered by its number.
  bool onBoard = false;
  // The kernel's console runs on it: no modem line, never probed unless named.
  bool systemConsole = false;
  // A name that stays when the device is renumbered (/dev/serial/by-id/...), where udev made one.
  QString stableName;
};

// A USB vendor or product id as four hex digits ("0403").
QString UsbIdText(std::uint16_t id);
// What is known of a port, as one text: driver, USB ids, names, serial number, stable name.
QString PortFactsText(const TPortDescription& port);

// A sysfs attribute's first line, trimmed (at most 256 bytes are read); empty when it cannot be
// read.
QString ReadSysfsLine(const QString& path);
// A symbolic link's target, followed to the end; empty when there is none.
QString ResolvedPath(const QString& path);

// What sysfs under `sysRoot` knows of the tty `name` ("ttyUSB0"): its driver, its physical
// place and, for a USB port, the device's ids, names and serial number and the interface it
// belongs to; the device is named under `devRoot`. Empty when no hardware is behind the tty (a
// virtual terminal, a pseudo-terminal, a name sysfs does not know). The console and the stable
// name are left to the caller, who knows every port.
std::optional<TPortDescription> ReadPortFacts(const QString& name,
                                              const QString& sysRoot = QStringLiteral("/sys"),
                                              const QString& devRoot = QStringLiteral("/dev"));
