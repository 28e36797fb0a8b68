// `htflash --list-ports`: the COM choice the window's next detection would make, read from a
// machine's sysfs, the variables and the settings file, as lines and as JSON.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "FakeSysfs.h"
#include "modem/PortChoice.h"
#include "program/PortListing.h"

// Runs the real path from a machine to its listing: TFakeSysfs builds the device tree,
// SetEnvironment sets the variables and the settings folder, ChooseComPortsNow reads all of them,
// and PortListing or PortListingJson prints the choice. The tree and the settings must be complete
// before the choice is made.
class TestPortListing : public QObject {
  Q_OBJECT

 private slots:
  void listing_shows_the_choice_the_window_makes_data();
  void listing_shows_the_choice_the_window_makes();
  void json_carries_each_port_and_what_is_known_of_it();
};

namespace {

// Sets the variables HTFLASH_COM1 to HTFLASH_COM4 ("" unsets) and the settings folder.
void SetEnvironment(const QStringList& variables, const QString& configHome) {
  // All four variables are written each time. A short list gives an empty value for the missing
  // ones, which unsets them, so nothing leaks in from an earlier row or from the shell that
  // started the test.
  for (int n = 1; n <= 4; ++n) {
    const QByteArray name = "HTFLASH_COM" + QByteArray::number(n);
    const QString value = variables.value(n - 1);
    if (value.isEmpty())
      qunsetenv(name.constData());
    else
      qputenv(name.constData(), value.toUtf8());
  }
  // The settings are then looked for in htflash/ports.conf below this folder.
  qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
}

}  // namespace

// The machine of every row: the console's UART ttyS0, a legacy node without a UART, an FTDI
// adapter in socket 1-2 and a USB modem in socket 1-10; "@D" stands for its /dev.
void TestPortListing::listing_shows_the_choice_the_window_makes_data() {
  // Every row goes through the same test function. The placeholders "@D" and "@C" are needed
  // because the machine's /dev and the settings folder get their paths only when the row runs.
  QTest::addColumn<QStringList>("variables");
  QTest::addColumn<QByteArray>("settings");
  QTest::addColumn<int>("moreAdapters");  // -1: no adapter and no modem either
  QTest::addColumn<QStringList>("lines");

  // Shared by several rows, without the "COMn: " in front, since the same adapter may land on COM1
  // or COM2.
  const QString adapter =
      "@D/ttyUSB1 (automatic): ftdi_sio, USB 0403:6001, FTDI, FT232R USB UART, serial number "
      "A10K3X, also @D/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X-if00-port0";
  const QString console =
      "@D/ttyS0 is no COM port (the system console runs on it): serial, "
      "on-board UART";
  // Sockets are ordered by number: 1-2 comes before 1-10, although plain text order would turn
  // them round. The legacy node without a UART gets no line at all.
  QTest::newRow("automatic: adapters by socket, the console's UART left out")
      << QStringList() << QByteArray() << 0
      << QStringList{"COM1: " + adapter, "COM2: @D/ttyACM0 (automatic): cdc_acm, USB 1546:01a7",
                     "COM3: no serial port", "COM4: no serial port", console};
  // COM1 comes from the variable, COM3 and COM4 from the settings. That leaves COM2 for the
  // automatic choice, and it goes to the adapter because the modem is already used. A port named
  // in the settings keeps its COM number even if it is not there.
  QTest::newRow("a variable and the settings come first")
      << QStringList{"@D/ttyACM0"} << QByteArray("COM3 = none\nCOM4 = /dev/ttyUSB9\n") << 0
      << QStringList{
             "COM1: @D/ttyACM0 (HTFLASH_COM1): cdc_acm, USB 1546:01a7", "COM2: " + adapter,
             "COM3: no serial port (settings @C/htflash/ports.conf says none)",
             "COM4: /dev/ttyUSB9 (settings @C/htflash/ports.conf): not among the serial ports "
             "that are there now",
             console};
  // Three more adapters make five usable ports: sockets 1-2 to 1-5 fill COM1 to COM4, and the
  // modem in 1-10 is left over. The console's UART does not count as one of the five.
  QTest::newRow("more than four ports: the last by socket is left out, with what to do")
      << QStringList() << QByteArray() << 3
      << QStringList{
             "COM1: " + adapter,
             "COM2: @D/ttyUSB2 (automatic): ftdi_sio, USB 0403:6001, FTDI, "
             "FT232R USB UART, serial number B2, also "
             "@D/serial/by-id/usb-FTDI_FT232R_USB_UART_B2-if00-port0",
             "COM3: @D/ttyUSB3 (automatic): ftdi_sio, USB 0403:6001, FTDI, FT232R USB UART, serial "
             "number B3, also @D/serial/by-id/usb-FTDI_FT232R_USB_UART_B3-if00-port0",
             "COM4: @D/ttyUSB4 (automatic): ftdi_sio, USB 0403:6001, FTDI, FT232R USB UART, serial "
             "number B4, also @D/serial/by-id/usb-FTDI_FT232R_USB_UART_B4-if00-port0",
             console,
             "@D/ttyACM0 is no COM port (more than four serial ports): cdc_acm, USB 1546:01a7",
             "To choose the ports, name them in @C/htflash/ports.conf, one line each: COM1 = "
             "/dev/serial/by-id/... (see man htflash)"};
  // "none" takes up its COM number just as a port would, so nothing is free for the automatic
  // choice. Both ports are then listed as left out, and each COM line says whether the variable or
  // the settings asked for it.
  QTest::newRow("every COM port named none leaves the ports out, saying why")
      << QStringList{"none", "none"} << QByteArray("COM3 = none\nCOM4 = none\n") << 0
      << QStringList{
             "COM1: no serial port (HTFLASH_COM1 says none)",
             "COM2: no serial port (HTFLASH_COM2 says none)",
             "COM3: no serial port (settings @C/htflash/ports.conf says none)",
             "COM4: no serial port (settings @C/htflash/ports.conf says none)",
             console,
             "@D/ttyUSB1 is no COM port (HTFLASH_COMn or the settings name all four COM ports): "
             "ftdi_sio, USB 0403:6001, FTDI, FT232R USB UART, serial number A10K3X, also "
             "@D/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3X-if00-port0",
             "@D/ttyACM0 is no COM port (HTFLASH_COMn or the settings name all four COM ports): "
             "cdc_acm, USB 1546:01a7"};
  // With -1 the console's UART is the one port listed, and it may not be used. The listing
  // therefore ends with advice to plug something in.
  QTest::newRow("no port but the console's says what to do")
      << QStringList() << QByteArray() << -1
      << QStringList{"COM1: no serial port",
                     "COM2: no serial port",
                     "COM3: no serial port",
                     "COM4: no serial port",
                     console,
                     "No serial port found: plug the modem's USB serial adapter (or the USB "
                     "modem) in."};
}

void TestPortListing::listing_shows_the_choice_the_window_makes() {
  QFETCH(QStringList, variables);
  QFETCH(QByteArray, settings);
  QFETCH(int, moreAdapters);
  QFETCH(QStringList, lines);

  TFakeSysfs machine;
  QVERIFY(machine.IsValid());
  machine.OnBoardUart(0, true);
  // No expected line mentions this node, so a listing that showed it would fail the comparison.
  machine.LegacyNodeWithoutUart(1);
  if (moreAdapters >= 0) {
    machine.FtdiAdapter(1, "1-2", "A10K3X");
    machine.UsbModem(0, "1-10");
  }
  // Sockets 1-3 to 1-5 come before 1-10 and after 1-2.
  for (int n = 2; n < 2 + moreAdapters; ++n)
    machine.FtdiAdapter(n, QStringLiteral("1-%1").arg(n + 1), QStringLiteral("B%1").arg(n));
  QTemporaryDir config;
  QVERIFY(config.isValid());
  // Rows without settings get no file at all, not an empty one.
  if (!settings.isEmpty()) TFakeSysfs::File(config.filePath("htflash/ports.conf"), settings);
  // The variables must name paths inside the fake /dev, or the choice would not find them among
  // its ports.
  for (QString& v : variables) v.replace("@D", machine.Dev());
  SetEnvironment(variables, config.path());

  const TPortChoice choice = ChooseComPortsNow(machine.Sys(), machine.Dev());
  QString expected = lines.join('\n') + '\n';
  expected.replace("@D", machine.Dev()).replace("@C", config.path());
  // The whole text is compared, so a missing, extra or misplaced line fails the row.
  QCOMPARE(QString::fromUtf8(PortListing(choice)), expected);
}

void TestPortListing::json_carries_each_port_and_what_is_known_of_it() {
  TFakeSysfs machine;
  QVERIFY(machine.IsValid());
  machine.OnBoardUart(0, true);
  machine.FtdiAdapter(1, "1-2", "A10K3X");
  QTemporaryDir config;
  QVERIFY(config.isValid());
  // One file, three cases: COM2 names a port that is not there, COM7 is no COM port of the
  // program, and COM4 names a network server.
  TFakeSysfs::File(config.filePath("htflash/ports.conf"),
                   "COM2 = /dev/ttyUSB9\nCOM7 = x\nCOM4 = rfc2217://rack7:4001\n");
  // COM1 and COM2 stay unset. The address for COM3 has a space in its host name, which is meant to
  // be refused.
  SetEnvironment({"", "", "tcp://rack 7:4001"}, config.path());

  const QByteArray json = PortListingJson(ChooseComPortsNow(machine.Sys(), machine.Dev()));
  // The object is a single line: the newline at its end is the only one.
  QVERIFY(json.endsWith("}\n") && json.count('\n') == 1);
  QJsonParseError error{};
  const QJsonObject root = QJsonDocument::fromJson(json, &error).object();
  QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));

  const QJsonArray coms = root["coms"].toArray();
  // There is one entry for each of the four COM ports, in order, so index 0 is COM1.
  QCOMPARE(coms.size(), qsizetype(4));
  const QJsonObject com1 = coms[0].toObject();
  QCOMPARE(com1["com"].toString(), QStringLiteral("COM1"));
  // COM1 is named in neither the variables nor the settings, so it takes the one free port of the
  // machine.
  QCOMPARE(com1["port"].toString(), machine.Dev() + "/ttyUSB1");
  QCOMPARE(com1["kind"].toString(), QStringLiteral("device"));
  QCOMPARE(com1["source"].toString(), QStringLiteral("automatic"));
  QVERIFY(com1["known"].toBool() && com1["usb"].toBool() && !com1["on_board"].toBool());
  QCOMPARE(com1["driver"].toString(), QStringLiteral("ftdi_sio"));
  QCOMPARE(com1["vendor_id"].toString(), QStringLiteral("0403"));
  QCOMPARE(com1["product_id"].toString(), QStringLiteral("6001"));
  QCOMPARE(com1["serial_number"].toString(), QStringLiteral("A10K3X"));
  QCOMPARE(com1["description"].toString(), QStringLiteral("FT232R USB UART"));
  QCOMPARE(com1["stable_name"].toString(), machine.StableName("A10K3X"));

  // Named in the settings but not there: no facts.
  const QJsonObject com2 = coms[1].toObject();
  QCOMPARE(com2["source"].toString(), QStringLiteral("settings"));
  QCOMPARE(com2["port"].toString(), QStringLiteral("/dev/ttyUSB9"));
  // The facts are absent, not empty: there is no "driver" key for a port that was not found.
  QVERIFY(!com2["known"].toBool() && !com2.contains("driver"));
  // A network serial server's port by its kind; one whose address cannot be used, with why.
  const QJsonObject com3 = coms[2].toObject();
  QCOMPARE(com3["kind"].toString(), QStringLiteral("remote"));
  QCOMPARE(com3["source"].toString(), QStringLiteral("variable"));
  // The wording of the problem is left open; it just must not be empty. The entry still shows its
  // kind and where it came from.
  QVERIFY2(!com3["problem"].toString().isEmpty(), qPrintable(QString::fromUtf8(json)));
  const QJsonObject com4 = coms[3].toObject();
  QCOMPARE(com4["port"].toString(), QStringLiteral("rfc2217://rack7:4001"));
  QCOMPARE(com4["kind"].toString(), QStringLiteral("rfc2217"));
  // isNull is false for a key that is missing, so "server_signature" has to be there with the
  // value null. A usable address has no "problem" key.
  QVERIFY(com4["server_signature"].isNull() && !com4.contains("problem"));

  const QJsonArray leftOut = root["left_out"].toArray();
  // The console's UART is the one port left out; the adapter went to COM1.
  QCOMPARE(leftOut.size(), qsizetype(1));
  QCOMPARE(leftOut[0]["port"].toString(), machine.Dev() + "/ttyS0");
  QCOMPARE(leftOut[0]["why"].toString(), QStringLiteral("the system console runs on it"));
  QVERIFY(leftOut[0]["system_console"].toBool() && leftOut[0]["vendor_id"].isNull());

  const QJsonObject settings = root["settings"].toObject();
  QCOMPARE(settings["path"].toString(), config.filePath("htflash/ports.conf"));
  // COM7 accounts for the one problem. The bad address of COM3 came from a variable and is
  // reported with that port, not here.
  QCOMPARE(settings["problems"].toArray().size(), qsizetype(1));

  // A COM port without a port: null, not an empty text.
  SetEnvironment({"none", "none", "none", "none"}, config.path());
  const QJsonObject none =
      QJsonDocument::fromJson(PortListingJson(ChooseComPortsNow(machine.Sys(), machine.Dev())))
          .object()["coms"]
          .toArray()[0]
          .toObject();
  // Here too null must be written out: an empty text or a missing key would fail isNull.
  QVERIFY(none["port"].isNull() && none["kind"].isNull() && !none["known"].toBool());
}

// A core application is enough, as the listing is made without a window.
QTEST_GUILESS_MAIN(TestPortListing)
#include "tst_port_listing.moc"
