// Which device is COM1 to COM4: the variables over the settings over the ports that are there,
// on-board UARTs first, then USB ports by their place on the bus; and the ports that are there
// as sysfs alone tells, without udev.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "FakeSysfs.h"
#include "modem/PortChoice.h"

namespace {

// "ttyS0" an on-board UART; "ttyUSB0@1-2" a USB port at that place on the bus; a trailing "!"
// marks the system console.
TPortDescription Port(QString given) {
  TPortDescription port;
  if (given.endsWith(QLatin1Char('!'))) {
    port.systemConsole = true;
    given.chop(1);
  }
  const QStringList parts = given.split(QLatin1Char('@'));
  port.device = QStringLiteral("/dev/") + parts[0];
  port.usb = parts.size() > 1;
  port.onBoard = !port.usb;
  // "ttyUSB0@1-2" gives /pci0000:00/usb1/1-2/1-2:1.0: the device's number is not part of its
  // place, so renumbering leaves the place as it was.
  if (port.usb) port.physicalPlace = QStringLiteral("/pci0000:00/usb1/%1/%1:1.0").arg(parts[1]);
  return port;
}

// Four entries, "" for none; "a>b" names device a that leads to b.
std::array<TNamedPort, 4> Named(const QStringList& given) {
  std::array<TNamedPort, 4> named;
  for (int i = 0; i < 4 && i < given.size(); ++i) {
    const QStringList parts = given[i].split(QLatin1Char('>'));
    // An entry without ">" leads to itself. An empty entry splits into one empty part, so parts[0]
    // is there for it too and both names stay empty.
    named[static_cast<std::size_t>(i)] = {parts[0], parts.value(1, parts[0])};
  }
  return named;
}

// One letter for each COM in order, V, S or A, and "-" for any other source; "AS--" is COM1
// automatic, COM2 from the settings and the rest without a source.
QString Sources(const TPortChoice& choice) {
  QString letters;
  for (const TComAssignment& com : choice.coms) {
    letters += com.source == TPortSource::Variable    ? QLatin1Char('V')
               : com.source == TPortSource::Settings  ? QLatin1Char('S')
               : com.source == TPortSource::Automatic ? QLatin1Char('A')
                                                      : QLatin1Char('-');
  }
  return letters;
}

}  // namespace

class TestPortChoice : public QObject {
  Q_OBJECT

 private slots:
  void com_ports_are_chosen_in_order_data();
  void com_ports_are_chosen_in_order();
  void report_names_each_com_and_what_to_do();
  void settings_file_names_com_ports();
  void capture_setting_data();
  void capture_setting();
  void sysfs_alone_finds_the_ports_with_hardware_behind_them();
};

// Each row gives the three inputs and what must come of them: devices and sources in COM order,
// with n for a COM without a device, and leftOut for the ports that got no COM.
void TestPortChoice::com_ports_are_chosen_in_order_data() {
  QTest::addColumn<QStringList>("variables");
  QTest::addColumn<QStringList>("settings");
  QTest::addColumn<QStringList>("present");
  QTest::addColumn<QStringList>("devices");
  QTest::addColumn<QString>("sources");
  QTest::addColumn<QStringList>("leftOut");
  const QStringList none;
  const QString n;

  QTest::newRow("no ports") << none << none << none << QStringList{n, n, n, n} << "----" << none;
  QTest::newRow("one USB adapter") << none << none << QStringList{"ttyUSB0@1-2"}
                                   << QStringList{"/dev/ttyUSB0", n, n, n} << "A---" << none;
  // The numbers in a place count as numbers: 1-2 comes before 1-10, where comparing as text would
  // turn them round. The on-board port comes first though it is given last.
  QTest::newRow("on-board port and two adapters, by place not by number")
      << none << none << QStringList{"ttyUSB0@1-10", "ttyUSB1@1-2", "ttyS0"}
      << QStringList{"/dev/ttyS0", "/dev/ttyUSB1", "/dev/ttyUSB0", n} << "AAA-" << none;
  QTest::newRow("an adapter renumbered at the same place keeps its COM")
      << none << none << QStringList{"ttyUSB0@1-10", "ttyUSB2@1-2", "ttyS0"}
      << QStringList{"/dev/ttyS0", "/dev/ttyUSB2", "/dev/ttyUSB0", n} << "AAA-" << none;
  // The on-board ttyS0 and ttyS1 take COM1 and COM2, the adapters at 1-1 and 1-2 the next two, and
  // 3-1 is beyond the fourth.
  QTest::newRow("five ports: the last by place is left out")
      << none << none << QStringList{"ttyACM0@3-1", "ttyUSB0@1-2", "ttyS1", "ttyUSB1@1-1", "ttyS0"}
      << QStringList{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB1", "/dev/ttyUSB0"} << "AAAA"
      << QStringList{"/dev/ttyACM0"};
  // The setting is compared by the device it leads to: usb-X leads to ttyUSB1, so that adapter is
  // not offered to COM3, yet COM2 keeps the name as it was given. The empty first entry leaves
  // COM1 to the automatic choice.
  QTest::newRow("settings over automatic; the port they name is not chosen twice")
      << none << QStringList{"", "/dev/serial/by-id/usb-X>/dev/ttyUSB1"}
      << QStringList{"ttyUSB0@1-1", "ttyUSB1@1-2"}
      << QStringList{"/dev/ttyUSB0", "/dev/serial/by-id/usb-X", n, n} << "AS--" << none;
  // The setting for COM1 loses to the variable and then holds nothing back: its ttyUSB0 goes to
  // COM2 as an automatic choice.
  QTest::newRow("variable over settings")
      << QStringList{"/tmp/com1"} << QStringList{"/dev/ttyUSB0"} << QStringList{"ttyUSB0@1-1"}
      << QStringList{"/tmp/com1", "/dev/ttyUSB0", n, n} << "VA--" << none;
  QTest::newRow("settings name a port that is not there")
      << none << QStringList{"/dev/ttyUSB7"} << none << QStringList{"/dev/ttyUSB7", n, n, n}
      << "S---" << none;
  // The source stays S though the device is empty, which keeps the automatic choice away from
  // COM1; the adapter goes to COM2.
  QTest::newRow("none in the settings leaves a COM without a port")
      << none << QStringList{"none"} << QStringList{"ttyUSB0@1-1"}
      << QStringList{n, "/dev/ttyUSB0", n, n} << "SA--" << none;
  QTest::newRow("the system console's UART is left out")
      << none << none << QStringList{"ttyS0!", "ttyUSB0@1-1"}
      << QStringList{"/dev/ttyUSB0", n, n, n} << "A---" << QStringList{"/dev/ttyS0"};
}

void TestPortChoice::com_ports_are_chosen_in_order() {
  QFETCH(QStringList, variables);
  QFETCH(QStringList, settings);
  QFETCH(QStringList, present);
  QFETCH(QStringList, devices);
  QFETCH(QString, sources);
  QFETCH(QStringList, leftOut);

  TPortChoiceInput input;
  input.variables = Named(variables);
  input.settings = Named(settings);
  for (const QString& port : present) input.present.append(Port(port));
  const TPortChoice choice = ChoosePorts(input);

  const std::array<QString, 4> chosen = choice.Devices();
  QCOMPARE(QStringList(chosen.begin(), chosen.end()), devices);
  QCOMPARE(Sources(choice), sources);
  QStringList left;
  for (const TLeftOutPort& port : choice.leftOut) left << port.port.device;
  QCOMPARE(left, leftOut);
  // Joined, the four names are empty exactly when no COM has a device, so each row checks
  // NoPortAtAll as well.
  QCOMPARE(choice.NoPortAtAll(), devices.join(QString()).isEmpty());
}

void TestPortChoice::report_names_each_com_and_what_to_do() {
  TPortChoiceInput input;
  input.variables = Named({"/tmp/com1"});
  TPortDescription adapter = Port(QStringLiteral("ttyUSB0@1-2"));
  adapter.driver = QStringLiteral("ftdi_sio");
  adapter.vendorId = 0x0403;
  adapter.productId = 0x6001;
  adapter.manufacturer = QStringLiteral("FTDI");
  adapter.description = QStringLiteral("FT232R USB UART");
  adapter.serialNumber = QStringLiteral("A10K3X");
  adapter.stableName = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X");
  // COM1 is taken by the variable, so three COMs are left for four adapters and ttyUSB3, last by
  // place, gets none. The three plain ones have no ids set and print as 0000:0000.
  input.present = {adapter, Port("ttyUSB1@1-3"), Port("ttyUSB2@1-4"), Port("ttyUSB3@1-5")};
  TPortChoice choice = ChoosePorts(input);
  // Set on the result, not on the input: it serves the closing hint of the report and has no part
  // in the choice.
  choice.settingsPath = QStringLiteral("/home/u/.config/htflash/ports.conf");

  QCOMPARE(ReportPortChoice(choice),
           (QStringList{
               "htflash: COM1: /tmp/com1 (HTFLASH_COM1)",
               "htflash: COM2: /dev/ttyUSB0 (automatic): ftdi_sio, USB 0403:6001, FTDI, "
               "FT232R USB UART, serial number A10K3X, also "
               "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X",
               "htflash: COM3: /dev/ttyUSB1 (automatic): USB 0000:0000",
               "htflash: COM4: /dev/ttyUSB2 (automatic): USB 0000:0000",
               "htflash: /dev/ttyUSB3 is no COM port (more than four serial ports): USB 0000:0000",
               "htflash: to choose the ports, name them in /home/u/.config/htflash/ports.conf, one "
               "line each: COM1 = /dev/serial/by-id/... (see man htflash)"}));

  const TPortChoice nothing = ChoosePorts({});
  const QStringList report = ReportPortChoice(nothing);
  QCOMPARE(report.first(), QStringLiteral("htflash: COM1: no serial port"));
  QVERIFY2(report.last().contains("no serial port found") &&
               report.last().contains("press \"Start Over\""),
           qPrintable(report.last()));
}

// A line that cannot be used is reported and the rest still count. COM5 is outside COM1 to COM4
// and the last line lacks its "=", so COM2 stays empty. An unset COM gives "" and a switched-off
// one "none"; the two must stay distinct, because the first falls to the automatic choice and the
// second does not.
void TestPortChoice::settings_file_names_com_ports() {
  QStringList problems;
  const std::array<QString, 4> devices = ParsePortSettings(
      "# the modem's adapter\n"
      "COM1 = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X-if00-port0\n"
      "  com3=none   # nothing on COM3\n"
      "COM5 = /dev/ttyS4\n"
      "COM2 /dev/ttyS0\n",
      problems);
  QCOMPARE(QStringList(devices.begin(), devices.end()),
           (QStringList{"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X-if00-port0", "", "none",
                        ""}));
  QCOMPARE(problems.size(), qsizetype(2));
  QVERIFY2(problems[0].startsWith("line 4 ") && problems[1].startsWith("line 5 "),
           qPrintable(problems.join('\n')));
}

// "capture = off" in the settings file keeps no capture of the lines; it is no port's line, and
// a value other than on or off is a problem that leaves the captures on.
void TestPortChoice::capture_setting_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<bool>("on");
  QTest::addColumn<int>("problems");
  QTest::newRow("not set: on") << QByteArray("COM1 = /dev/ttyS0\n") << true << 0;
  QTest::newRow("off, beside a port")
      << QByteArray("COM1 = /dev/ttyS0\ncapture = off\n") << false << 0;
  QTest::newRow("case and spaces as for ports")
      << QByteArray("  Capture=OFF  # none\n") << false << 0;
  QTest::newRow("the last line counts") << QByteArray("capture = off\ncapture = on\n") << true << 0;
  QTest::newRow("another value: said, and on") << QByteArray("capture = no\n") << true << 1;
}

void TestPortChoice::capture_setting() {
  QFETCH(QByteArray, text);
  QFETCH(bool, on);
  QFETCH(int, problems);
  QStringList said;
  QCOMPARE(CaptureSetting(text, said), on);
  QVERIFY2(said.size() == problems, qPrintable(said.join('\n')));
  // The same text also goes through the port parser, which must pass over capture lines without
  // complaint. A bad value such as "no" is therefore reported once, by CaptureSetting.
  QStringList portProblems;
  ParsePortSettings(text, portProblems);
  QVERIFY2(portProblems.isEmpty(), qPrintable(portProblems.join('\n')));
}

// A machine as sysfs shows it: an on-board UART carrying the console, a legacy ttyS node with no
// UART, a virtual terminal, a USB serial adapter with a stable name, and a USB modem.
void TestPortChoice::sysfs_alone_finds_the_ports_with_hardware_behind_them() {
  TFakeSysfs machine;
  QVERIFY(machine.IsValid());
  // Both roots come from the fake, and the enumeration is given them, so the ports of the machine
  // running the test play no part.
  const QString sys = machine.Sys();
  const QString dev = machine.Dev();
  machine.OnBoardUart(0, true);
  machine.LegacyNodeWithoutUart(1);
  machine.FtdiAdapter(1, "1-2", "A10K3X");
  machine.UsbModem(0, "1-10");
  const QString ftdi = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  const QString acm = "/devices/pci0000:00/0000:00:14.0/usb1/1-10";

  QList<TPortDescription> ports = EnumerateSerialPorts(sys, dev);
  // Sorted by device so that ports[0], [1] and [2] below are ttyACM0, ttyS0 and ttyUSB1 whatever
  // order the enumeration gives. ttyS1 has no UART and must not be among them.
  std::sort(ports.begin(), ports.end(), [](const TPortDescription& a, const TPortDescription& b) {
    return a.device < b.device;
  });
  QStringList found;
  for (const TPortDescription& p : ports) found << QFileInfo(p.device).fileName();
  QCOMPARE(found, (QStringList{"ttyACM0", "ttyS0", "ttyUSB1"}));

  const TPortDescription& modem = ports[0];
  QCOMPARE(modem.driver, QStringLiteral("cdc_acm"));
  QVERIFY(modem.usb && !modem.onBoard);
  // mid(8) cuts off the leading "/devices", so the place begins with /pci0000:00; the interface,
  // 1-10:1.0, closes it.
  QCOMPARE(modem.physicalPlace, acm.mid(8) + "/1-10:1.0");
  const TPortDescription& uart = ports[1];
  QVERIFY(uart.onBoard && uart.systemConsole && !uart.usb);
  QCOMPARE(uart.driver, QStringLiteral("serial"));
  const TPortDescription& adapter = ports[2];
  QCOMPARE(adapter.driver, QStringLiteral("ftdi_sio"));
  QCOMPARE(adapter.vendorId, std::uint16_t(0x0403));
  QCOMPARE(adapter.productId, std::uint16_t(0x6001));
  QCOMPARE(adapter.description, QStringLiteral("FT232R USB UART"));
  QCOMPARE(adapter.serialNumber, QStringLiteral("A10K3X"));
  // Its place leaves its number out, so a renumbered adapter stays where it is.
  QCOMPARE(adapter.physicalPlace, ftdi.mid(8) + "/1-2:1.0");
  QCOMPARE(adapter.stableName, dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X-if00-port0");

  // The console's UART is no candidate; the adapter at 1-2 comes before the modem at 1-10.
  TPortChoiceInput input;
  // The list is handed over with the modem first, so the expected order has to come from the
  // places and not from the order of the input.
  input.present = ports;
  const std::array<QString, 4> chosen = ChoosePorts(input).Devices();
  QCOMPARE(QStringList(chosen.begin(), chosen.end()),
           (QStringList{dev + "/ttyUSB1", dev + "/ttyACM0", "", ""}));
}

QTEST_GUILESS_MAIN(TestPortChoice)
#include "tst_port_choice.moc"
