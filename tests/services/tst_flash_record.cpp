// What a record of a flash in progress is tied to and when it vouches for a modem: the port's
// identity read from sysfs (a tree made here, as the kernel lays out USB serial adapters, USB
// modems and on-board UARTs), and the limits of the record's trust.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "modem/LineAddress.h"
#include "modem/PortIdentity.h"
#include "sequencer/FlashRecords.h"

namespace {

// A sysfs tree and a /dev of its own.
class TFakeSystem {
 public:
  // Handed to ReadPortIdentity in place of the real /sys, so the result does not depend on the
  // hardware of the machine running the test.
  QString Sys() const { return m_dir.filePath(QStringLiteral("sys")); }
  QString Dev(const QString& name) const { return m_dir.filePath(QStringLiteral("dev/") + name); }

  // A device node `name` whose tty lives at `devicePath` under sys/devices; `usbDevice` (a
  // path under sys/devices) gets the USB attributes, and `interface` its interface number.
  bool AddTty(const QString& name, const QString& devicePath, const QString& interface,
              const QString& usbDevice, const QStringList& attributes) {
    QDir root(m_dir.path());
    const QString device = root.filePath(QStringLiteral("sys/devices/") + devicePath);
    // These directories must exist before anything is written or linked below, because Touch
    // creates files but no folders. The interface and USB device folders need no mkpath of their
    // own: callers pass ancestors of devicePath, or devicePath itself.
    if (!root.mkpath(device) || !root.mkpath(QStringLiteral("sys/class/tty/") + name) ||
        !root.mkpath(QStringLiteral("dev")))
      return false;
    // The node is an empty ordinary file. The link is what leads from the tty's name to its place
    // in the device tree, so the identity can be found by walking upwards from there.
    if (!Touch(Dev(name), {}) ||
        !QFile::link(device, root.filePath(QStringLiteral("sys/class/tty/%1/device").arg(name))))
      return false;
    // An empty interface means a tty that is not on USB. The number written is 00 for every
    // interface, even for 1-3:1.2, so the 1.0 or 1.2 expected in a key cannot come from this
    // file's content.
    if (!interface.isEmpty() &&
        !Touch(root.filePath(QStringLiteral("sys/devices/") + interface + "/bInterfaceNumber"),
               "00\n"))
      return false;
    // The list holds name and value in turn: "idVendor", "0403" becomes a file idVendor holding
    // "0403\n". A last name without a value is passed over.
    for (int i = 0; i + 1 < attributes.size(); i += 2) {
      if (!Touch(root.filePath(QStringLiteral("sys/devices/%1/%2").arg(usbDevice, attributes[i])),
                 attributes[i + 1].toUtf8() + '\n'))
        return false;
    }
    return true;
  }

 private:
  // An empty text succeeds too, as zero bytes written equal its size; a failed write returns -1
  // and never matches.
  static bool Touch(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
  }
  QTemporaryDir m_dir;
};

// Relative to sys/devices and ending in a slash, so a socket path such as 1-1/1-1.4 can be
// appended directly.
const QString Usb = QStringLiteral("pci0000:00/0000:00:14.0/usb1/");

}  // namespace

class TestFlashRecord : public QObject {
  Q_OBJECT

 private slots:
  void port_identity_names_the_adapter_not_its_number_data();
  void port_identity_names_the_adapter_not_its_number();
  void record_vouches_only_within_its_limits_data();
  void record_vouches_only_within_its_limits();
};

// The first three rows share one key on purpose: with a serial number, neither the socket, the
// ttyUSB number nor the path used to open the port may change it. A %1 in a key stands for the
// device path, filled in by the test.
void TestFlashRecord::port_identity_names_the_adapter_not_its_number_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("key");
  QTest::newRow("adapter with a serial number") << "serial"
                                                << "usb 0403:6001 serial A50285BI interface 1.0";
  QTest::newRow("the same adapter renumbered in another socket")
      << "serial elsewhere"
      << "usb 0403:6001 serial A50285BI interface 1.0";
  QTest::newRow("adapter reached through a stable link")
      << "serial link"
      << "usb 0403:6001 serial A50285BI interface 1.0";
  // Without a serial number only the socket is left to tell adapters apart, so the same adapter
  // moved elsewhere would get another key.
  QTest::newRow("adapter without a serial number") << "no serial"
                                                   << "usb 067b:2303 place 1-1.2:1.0";
  QTest::newRow("USB modem: the tty is the interface") << "acm"
                                                       << "usb 1d6b:0104 place 1-3:1.2";
  QTest::newRow("on-board UART") << "uart"
                                 << "device %1";
  QTest::newRow("no such device") << "missing"
                                  << "device %1";
}

void TestFlashRecord::port_identity_names_the_adapter_not_its_number() {
  QFETCH(QString, kind);
  QFETCH(QString, key);
  TFakeSystem system;
  const QStringList ftdi{"idVendor", "0403", "idProduct", "6001", "serial", "A50285BI"};
  QString device;
  if (kind == QLatin1String("serial") || kind == QLatin1String("serial link")) {
    QVERIFY(system.AddTty("ttyUSB0", Usb + "1-1/1-1.4/1-1.4:1.0/ttyUSB0",
                          Usb + "1-1/1-1.4/1-1.4:1.0", Usb + "1-1/1-1.4", ftdi));
    device = system.Dev("ttyUSB0");
    if (kind == QLatin1String("serial link")) {
      QVERIFY(QDir().mkpath(system.Dev("serial/by-id")));
      // A link of this kind is a second name for ttyUSB0. The key must come out the same, while
      // Device must keep the link's own path.
      device = system.Dev("serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0");
      QVERIFY(QFile::link(system.Dev("ttyUSB0"), device));
    }
  } else if (kind == QLatin1String("serial elsewhere")) {
    QVERIFY(system.AddTty("ttyUSB1", Usb + "1-2/1-2:1.0/ttyUSB1", Usb + "1-2/1-2:1.0", Usb + "1-2",
                          ftdi));
    device = system.Dev("ttyUSB1");
  } else if (kind == QLatin1String("no serial")) {
    QVERIFY(system.AddTty("ttyUSB0", Usb + "1-1/1-1.2/1-1.2:1.0/ttyUSB0",
                          Usb + "1-1/1-1.2/1-1.2:1.0", Usb + "1-1/1-1.2",
                          {"idVendor", "067b", "idProduct", "2303"}));
    device = system.Dev("ttyUSB0");
  } else if (kind == QLatin1String("acm")) {
    // The tty's device is the interface folder itself here, with no ttyACM0 folder below it. The
    // serial file exists but holds only a newline, which must count as no serial number, so the
    // key falls back to the place.
    QVERIFY(system.AddTty("ttyACM0", Usb + "1-3/1-3:1.2", Usb + "1-3/1-3:1.2", Usb + "1-3",
                          {"idVendor", "1d6b", "idProduct", "0104", "serial", ""}));
    device = system.Dev("ttyACM0");
  } else if (kind == QLatin1String("uart")) {
    // No interface and no attributes, so nothing on the way up looks like USB and the key is the
    // device path.
    QVERIFY(system.AddTty("ttyS0", "pnp0/00:05/tty/ttyS0", QString(), QString(), {}));
    device = system.Dev("ttyS0");
  } else {
    // Nothing is created for this name, neither node nor sysfs entry; the identity must still come
    // back usable, built from the path alone.
    device = system.Dev("ttyUSB7");
  }
  const TPortIdentity identity = ReadPortIdentity(ParseLine(device), system.Sys());
  QCOMPARE(identity.Key(), key.arg(device));
  QCOMPARE(identity.Device, device);
}

// An empty refusal means the record vouches for the modem; otherwise the text must occur in the
// reason given.
void TestFlashRecord::record_vouches_only_within_its_limits_data() {
  QTest::addColumn<QByteArray>("country");
  QTest::addColumn<qint64>("ageSeconds");
  QTest::addColumn<QString>("refusal");
  constexpr qint64 Day = 24 * 3600;
  QTest::newRow("an hour old") << QByteArray("016") << qint64(3600) << "";
  QTest::newRow("a minute short of 7 days") << QByteArray("016") << 7 * Day - 60 << "";
  // The limit itself is already refused: 7 * 86400 = 604800 seconds fails, while 604740 in the row
  // above passes.
  QTest::newRow("7 days") << QByteArray("016") << 7 * Day << "more than 7 days ago";
  // A negative age puts the check ahead of the present. One minute is forgiven as clock drift, a
  // whole day is not.
  QTest::newRow("clock a minute behind") << QByteArray("016") << qint64(-60) << "";
  QTest::newRow("from the future") << QByteArray("016") << -Day << "in the future";
  QTest::newRow("a country not allowed") << QByteArray("001") << qint64(60) << "none this release";
  // Country 30 is marked as allowed in the test, so this refusal can only come from the code
  // itself and not from the list of allowed countries.
  QTest::newRow("a code the modem cannot report")
      << QByteArray("030") << qint64(60) << "no country code the modem can report";
  QTest::newRow("no code") << QByteArray("16") << qint64(60) << "no country code";
  QTest::newRow("no answer of the boot loader kept")
      << QByteArray("016") << qint64(60) << "keeps no answer of the modem's boot loader";
}

void TestFlashRecord::record_vouches_only_within_its_limits() {
  QFETCH(QByteArray, country);
  QFETCH(qint64, ageSeconds);
  QFETCH(QString, refusal);
  // Indexed by the country number read as decimal: "016" must reach entry 16, where an octal
  // reading would give 14 and be refused.
  std::array<bool, 50> allowed{};
  allowed[16] = allowed[30] = true;
  // One instant serves both the record and the check, so time passing during the test cannot push
  // a row over the 7-day edge.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  TFlashRecord record;
  record.Country = country;
  record.CountryChecked = now.addSecs(-ageSeconds);
  record.Ati3Response = "Strato 56K";
  // The row's name decides this, so renaming that row would give it an answer and make it fail.
  if (!QByteArray(QTest::currentDataTag()).startsWith("no answer"))
    record.BootLoaderAnswer = "STB-2.10 STM-4.07";
  // The modem's name equals the record's Ati3Response, which rules out a refusal over a different
  // modem.
  const QString why = RecordRefusal(record, "Strato 56K", allowed, now);
  if (refusal.isEmpty()) {
    QVERIFY2(why.isEmpty(), qPrintable(why));
  } else {
    QVERIFY2(why.contains(refusal), qPrintable(why));
  }
}

QTEST_GUILESS_MAIN(TestFlashRecord)
#include "tst_flash_record.moc"
