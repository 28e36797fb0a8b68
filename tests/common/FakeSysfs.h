#pragma once

// A machine's serial ports as sysfs and /dev show them, built in a temporary folder: the port
// enumeration reads it in place of /sys and /dev.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

class TFakeSysfs {
 public:
  // A virtual terminal and the console, which have no hardware behind them.
  TFakeSysfs() {
    for (const char* driver : {"serial", "ftdi_sio", "cdc_acm"})
      QDir().mkpath(Sys() + "/bus/drivers/" + driver);
    Tty("tty0", "/devices/virtual/tty/tty0", QString());
    Tty("console", "/devices/virtual/tty/console", QString());
    File(Sys() + "/devices/virtual/tty/console/active", m_consoles.toUtf8());
  }

  bool IsValid() const { return m_root.isValid(); }
  QString Sys() const { return m_root.filePath("sys"); }
  QString Dev() const { return m_root.filePath("dev"); }

  // An on-board UART, ttyS<n>; `console` puts the system console on it.
  void OnBoardUart(int n, bool console = false) {
    const QString name = QStringLiteral("ttyS%1").arg(n);
    const QString device =
        QStringLiteral("/devices/pnp0/00:%1").arg(n + 4, 2, 10, QLatin1Char('0'));
    Tty(name, device + "/tty/" + name, device);
    File(Sys() + device + "/tty/" + name + "/type", "4");
    Link(Sys() + "/bus/drivers/serial", Sys() + device + "/driver");
    File(Dev() + "/" + name, "");
    if (console) m_consoles += " " + name;
    File(Sys() + "/devices/virtual/tty/console/active", m_consoles.toUtf8());
  }

  // A legacy ttyS<n> node with no UART behind it: no serial port.
  void LegacyNodeWithoutUart(int n) {
    const QString name = QStringLiteral("ttyS%1").arg(n);
    Tty(name, "/devices/platform/serial8250/tty/" + name, "/devices/platform/serial8250");
    File(Sys() + "/devices/platform/serial8250/tty/" + name + "/type", "0");
  }

  // An FTDI USB serial adapter ttyUSB<n> in USB socket `place` ("1-2"), with its stable name.
  void FtdiAdapter(int n, const QString& place, const QString& serial) {
    const QString name = QStringLiteral("ttyUSB%1").arg(n);
    const QString usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + place;
    const QString interface = usb + "/" + place + ":1.0";
    Tty(name, interface + "/" + name + "/tty/" + name, interface + "/" + name);
    Link(Sys() + "/bus/drivers/ftdi_sio", Sys() + interface + "/" + name + "/driver");
    File(Sys() + interface + "/" + name + "/port_number", "0");
    File(Sys() + usb + "/idVendor", "0403");
    File(Sys() + usb + "/idProduct", "6001");
    File(Sys() + usb + "/manufacturer", "FTDI");
    File(Sys() + usb + "/product", "FT232R USB UART");
    File(Sys() + usb + "/serial", serial.toUtf8());
    File(Dev() + "/" + name, "");
    Link("../../" + name, StableName(serial));
  }

  // A USB modem ttyACM<n> in USB socket `place`, without names or a serial number.
  void UsbModem(int n, const QString& place) {
    const QString name = QStringLiteral("ttyACM%1").arg(n);
    const QString usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + place;
    const QString interface = usb + "/" + place + ":1.0";
    Tty(name, interface + "/tty/" + name, interface);
    Link(Sys() + "/bus/drivers/cdc_acm", Sys() + interface + "/driver");
    File(Sys() + usb + "/idVendor", "1546");
    File(Sys() + usb + "/idProduct", "01a7");
    File(Dev() + "/" + name, "");
  }

  QString StableName(const QString& serial) const {
    return Dev() + "/serial/by-id/usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0";
  }

  static void File(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(text.isEmpty() ? text : text + '\n');
  }

 private:
  static void Link(const QString& target, const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile::link(target, path);
  }

  // A tty: its class entry, its own folder and its `device`.
  void Tty(const QString& name, const QString& ttyDir, const QString& device) {
    QDir().mkpath(Sys() + ttyDir);
    Link(Sys() + ttyDir, Sys() + "/class/tty/" + name);
    if (!device.isEmpty()) Link(Sys() + device, Sys() + ttyDir + "/device");
  }

  QTemporaryDir m_root;
  QString m_consoles = QStringLiteral("tty0");
};
