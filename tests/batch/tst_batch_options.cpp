// Depot mode's command line: which ports --port takes (the table of line kinds says what a
// port's text names), and the port process's own arguments.

#include <QtTest>

#include "batch/BatchOptions.h"

// Both tests hand argument lists straight to the parsers, so no device is opened and no process is
// started.
class TestBatchOptions : public QObject {
  Q_OBJECT

 private slots:
  void port_is_a_com_port_a_device_path_or_an_address_data();
  void port_is_a_com_port_a_device_path_or_an_address();
  void port_process_takes_its_port_and_its_name_data();
  void port_process_takes_its_port_and_its_name();
};

void TestBatchOptions::port_is_a_com_port_a_device_path_or_an_address_data() {
  QTest::addColumn<QStringList>("ports");
  QTest::addColumn<QStringList>("taken");  // empty: the command line is refused

  // Port names are compared without regard to case, and the first spelling stays: Com1 is dropped
  // as a repeat of COM1, while com3 is kept as typed, in its place.
  QTest::newRow("COM ports, one twice in other letters")
      << QStringList{"COM1", "com3", "Com1"} << QStringList{"COM1", "com3"};
  QTest::newRow("a device path") << QStringList{"/dev/ttyUSB0"} << QStringList{"/dev/ttyUSB0"};
  QTest::newRow("network serial servers")
      << QStringList{"rfc2217://rack7:4001", "TCP://10.0.0.9:7000"}
      << QStringList{"rfc2217://rack7:4001", "TCP://10.0.0.9:7000"};
  // Refused when it is opened, with the reason: it names a server all the same.
  QTest::newRow("an unusable server address")
      << QStringList{"rfc2217://bad host"} << QStringList{"rfc2217://bad host"};
  // Neither one of the COM names nor a path nor an address, so it is refused instead of being
  // looked up as a device.
  QTest::newRow("a bare device name") << QStringList{"ttyUSB0"} << QStringList{};
  QTest::newRow("COM5") << QStringList{"COM5"} << QStringList{};
  QTest::newRow("nothing") << QStringList{""} << QStringList{};
}

void TestBatchOptions::port_is_a_com_port_a_device_path_or_an_address() {
  QFETCH(QStringList, ports);
  QFETCH(QStringList, taken);
  QStringList arguments{"htflash", "--batch"};
  // The switch is repeated for each port; the parser gathers the values into one list.
  for (const QString& port : ports) arguments << "--port" << port;
  QString error;
  const auto options = ParseBatchOptions(arguments, error);
  if (taken.isEmpty()) {
    QVERIFY(!options);
    // Just the beginning of the message is fixed, so the rest can be reworded without breaking
    // this test.
    QVERIFY(error.startsWith("--port takes COM1 to COM4"));
  } else {
    QVERIFY2(options, qPrintable(error));
    QCOMPARE(options->Ports, taken);
  }
}

// Slot, device and name come first, in that order, and switches follow. Empty program and serial
// columns mean that the option must come back empty.
void TestBatchOptions::port_process_takes_its_port_and_its_name_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("taken");
  // What the run hands the port over besides: its program file and the adapter's serial.
  QTest::addColumn<QString>("program");
  QTest::addColumn<QString>("serial");

  QTest::newRow("a COM port's device under its name")
      << QStringList{"3", "/dev/ttyUSB1", "COM3", "--dry-run"} << true << QString() << QString();
  QTest::newRow("a port named by its path")
      << QStringList{"1", "/dev/pts/7", "/dev/pts/7", "--verbose"} << true << QString()
      << QString();
  // The serial begins with two dashes and must still be taken as the value of --adapter-serial,
  // not as a switch. --run-version has no column, so the row shows merely that it is accepted.
  QTest::newRow("what the run hands over")
      << QStringList{"2",
                     "/dev/ttyUSB0",
                     "COM2",
                     "--program=/opt/ht/htflash",
                     "--run-version",
                     "1.56",
                     "--adapter-serial",
                     "--A10K3X"}
      << true << QString("/opt/ht/htflash") << QString("--A10K3X");
  // The name is well formed as text here; slot 5 is what has no place.
  QTest::newRow("slot out of range")
      << QStringList{"5", "/dev/ttyS0", "COM5"} << false << QString() << QString();
  QTest::newRow("no name") << QStringList{"1", "/dev/ttyS0"} << false << QString() << QString();
  QTest::newRow("unknown switch") << QStringList{"1", "/dev/ttyS0", "COM1", "--json"} << false
                                  << QString() << QString();
  QTest::newRow("no program file after --program")
      << QStringList{"1", "/dev/ttyS0", "COM1", "--program"} << false << QString() << QString();
}

void TestBatchOptions::port_process_takes_its_port_and_its_name() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, taken);
  QFETCH(QString, program);
  QFETCH(QString, serial);
  QString error;
  // The parser expects the whole command line, so the program name and PortRunSwitch go in front
  // of the row's arguments.
  const auto options = ParsePortRunOptions(
      QStringList{"htflash", QString::fromLatin1(PortRunSwitch)} + arguments, error);
  QCOMPARE(bool(options), taken);
  // Ends here for a refused line, because the options are empty and must not be read; what remains
  // is that a reason was given.
  if (!taken) {
    QVERIFY(!error.isEmpty());
    return;
  }
  // The expectations are taken from the row's own first three arguments, so an accepted row needs
  // no columns for them.
  QCOMPARE(options->Slot, arguments[0].toInt());
  QCOMPARE(options->Device, arguments[1]);
  QCOMPARE(options->Label, arguments[2]);
  QCOMPARE(options->Program, program);
  QCOMPARE(options->AdapterSerial, serial);
}

QTEST_GUILESS_MAIN(TestBatchOptions)
#include "tst_batch_options.moc"
