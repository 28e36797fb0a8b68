#pragma once

#include <QString>

struct TLineAddress;
struct TPortDescription;

// What names a serial port across runs. A USB serial adapter is known by its serial number
// when it has one (it may be plugged into another socket after a power cut), else by its
// physical place on the USB bus; a multi-port adapter's ports differ by their interface.
// Any other device is known by its path as the utility was given it: a stable name
// (/dev/serial/by-id/..., a link a test keeps in place) survives a renumbering. A port on a
// network serial server is known by its address and what the server said of itself.
struct TPortIdentity {
  // The path as given, made absolute the way the port opens it (PortDevicePath).
  QString Device;
  // The device node the path leads to, relative to /dev ("ttyUSB0", "pts/3"): the name a
  // modem manager service knows the port by. Empty when the node does not exist.
  QString KernelName;
  // "vendor:product" of the USB device, its serial number (empty when it has none), and the
  // place of its interface ("1-1.2:1.0"); all empty for a device that is no USB port.
  QString UsbId;
  QString UsbSerial;
  QString UsbPlace;
  // A network serial server's port: Device is its address in normal form, with the server's
  // signature as it last gave it (empty for a server that gives none).
  bool Server = false;
  QString ServerSignature;

  // One line that names the port as the identity's rules say.
  QString Key() const;
};

// The identity of the port `device` (the path as given, made absolute) whose device node is
// `kernelName`, as `port` describes it.
TPortIdentity PortIdentityOf(const QString& device, const QString& kernelName,
                             const TPortDescription& port);

// The identity of the port on `line`, as its kind knows it: for a device of this machine, from
// what sysfs under `sysfsRoot` (the system's /sys, or a tree a test made) knows of it.
TPortIdentity ReadPortIdentity(const TLineAddress& line,
                               const QString& sysfsRoot = QStringLiteral("/sys"));
