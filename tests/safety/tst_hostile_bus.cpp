// The system bus and ModemManager are outside the program. Whatever they do (answer in another
// shape, keep silent, take the connection and never answer, speak no bus protocol at all), the
// guard says so in one line within its bound, keeps the program alive meanwhile, asks nothing
// more of them in the run, and a stop signal ends the program in the middle of its wait.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtEndian>
#include <QtTest>
#include <csignal>

#include "HelperProcess.h"
#include "ModemManagerStandIn.h"
#include "SimProcess.h"
#include "StderrCapture.h"
#include "WedgedSocket.h"
#include "services/ModemManagerGuard.h"

namespace {

using std::chrono::milliseconds;

constexpr char StandInBus[] = "ht-hostile-bus-stand-in";
const QString OurModem = QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4");
// Beyond a bound, what a loaded machine may add before the program notices.
constexpr milliseconds Slack{1500};

using TOtherObjects = QMap<QDBusObjectPath, QMap<QString, QStringList>>;

// ModemManager's stand-in: its list of modems in the shape a row asks for (the service's own
// a{oa{sa{sv}}}, or another), silent to the list or to the request when asked to be, or
// refusing the request.
class TStandIn : public QDBusVirtualObject {
 public:
  QString Shape = QStringLiteral("a{oa{sa{sv}}}");
  bool SilentList = false;
  bool SilentInhibit = false;
  bool Refuse = false;
  QString Port;

  int Calls(const QString& member) const {
    QMutexLocker lock(&m_mutex);
    return m_calls.count(member);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    {
      QMutexLocker lock(&m_mutex);
      m_calls << message.member();
    }
    if (message.member() == QLatin1String("GetManagedObjects")) {
      if (SilentList) return true;
      return connection.send(message.createReply(List()));
    }
    if (message.member() == QLatin1String("InhibitDevice")) {
      if (SilentInhibit) return true;
      if (Refuse) return SendRefusal(message, connection);
      return connection.send(message.createReply());
    }
    return false;
  }

 private:
  QVariantList List() const {
    const QDBusObjectPath path(QStringLiteral("/org/freedesktop/ModemManager1/Modem/0"));
    if (Shape == QLatin1String("oass"))
      return {QVariant::fromValue(path), QStringList{Port}, OurModem};
    if (Shape == QLatin1String("a{sv}")) return {QVariantMap{{QStringLiteral("Device"), OurModem}}};
    if (Shape == QLatin1String("a{oa{sas}}")) {
      TOtherObjects objects;
      objects[path][QLatin1String(ModemManagerModemInterface)] = {Port, OurModem};
      return {QVariant::fromValue(objects)};
    }
    TMmObjects objects;
    objects[path][QLatin1String(ModemManagerModemInterface)] =
        ModemProperties(OurModem, Port, {{Port, 3}});
    return {QVariant::fromValue(objects)};
  }

  mutable QMutex m_mutex;
  QStringList m_calls;
};

// A bus of the test's own at a socket: it greets the program as a bus does, answers its
// greeting, and answers the next call with the bytes a row gives, numbered as the answer to
// that call.
class TScriptedBus {
 public:
  explicit TScriptedBus(QByteArray answer) : m_answer(std::move(answer)) {}

  bool Listen(const QString& path) {
    QLocalServer::removeServer(path);
    QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] {
      while (QLocalSocket* peer = m_server.nextPendingConnection())
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] { Serve(*peer); });
    });
    return m_server.listen(path);
  }

 private:
  static QByteArray Number(std::uint32_t value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
  }

  // The answer to the greeting (Hello): the program's name on the bus.
  static QByteArray Greeting(std::uint32_t serial) {
    return QByteArray::fromHex(
               "6c020101"
               "09000000"
               "01000000"
               "0f000000"
               "05017500") +
           Number(serial) +
           QByteArray::fromHex(
               "0801670001730000"
               "04000000") +
           QByteArray(":1.1", 5);
  }

  void Serve(QLocalSocket& peer) {
    m_in += peer.readAll();
    while (!m_begun) {
      const qsizetype end = m_in.indexOf("\r\n");
      if (end < 0) return;
      const QByteArray line = m_in.left(end);
      m_in.remove(0, end + 2);
      // The program's credentials are its socket's: the bus asks for no more.
      if (line.contains("AUTH ")) peer.write("DATA\r\n");
      if (line == "DATA") peer.write("OK 0123456789abcdef0123456789abcdef\r\n");
      if (line == "NEGOTIATE_UNIX_FD") peer.write("ERROR\r\n");
      m_begun = line == "BEGIN";
    }
    while (m_in.size() >= 16) {
      const auto body = qFromLittleEndian<std::uint32_t>(m_in.constData() + 4);
      const auto fields = qFromLittleEndian<std::uint32_t>(m_in.constData() + 12);
      const qsizetype length = 16 + ((fields + 7) & ~7u) + body;
      if (m_in.size() < length) return;
      const auto serial = qFromLittleEndian<std::uint32_t>(m_in.constData() + 8);
      m_in.remove(0, length);
      if (++m_calls == 1) {
        peer.write(Greeting(serial));
        continue;
      }
      QByteArray answer = m_answer;
      // The answer's first header field is the serial of the call it answers.
      if (answer.size() >= 24 && answer[16] == 5) answer.replace(20, 4, Number(serial));
      peer.write(answer);
    }
  }

  QByteArray m_answer;
  QLocalServer m_server;
  QByteArray m_in;
  bool m_begun = false;
  int m_calls = 0;
};

// Every COM port's line is /dev/null, a device no modem manager manages.
TLineAddress NullLines(int com) {
  return ParseLine(QStringLiteral("/dev/null"), QStringLiteral("COM%1").arg(com));
}

}  // namespace

class TestHostileBus : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void cleanup();
  void misbehaving_bus_costs_its_bound_once_data();
  void misbehaving_bus_costs_its_bound_once();
  void depot_port_reads_a_list_of_another_shape_as_none();
  void stop_signal_ends_a_wait_for_the_bus_data();
  void stop_signal_ends_a_wait_for_the_bus();
  void bus_messages_are_read_only_as_their_signature_says_data();
  void bus_messages_are_read_only_as_their_signature_says();

 private:
  // The bus address of a row: the private bus with the stand-in, a wedged socket, or a socket
  // that speaks something else.
  QString Bus(const QString& kind, TStandIn*& standIn);

  QProcess m_daemon;
  QString m_address;
  QThread m_thread;
  QTemporaryDir m_dir;
  std::unique_ptr<TStandIn> m_standIn;
  std::unique_ptr<TWedgedSocket> m_wedged;
  std::unique_ptr<QLocalServer> m_other;
};

void TestHostileBus::initTestCase() {
  RegisterModemManagerTypes();
  qDBusRegisterMetaType<QMap<QString, QStringList>>();
  qDBusRegisterMetaType<TOtherObjects>();
  QVERIFY(m_dir.isValid());
  m_address = StartHelper(m_daemon, QStringLiteral("dbus-daemon"),
                          {QStringLiteral("--session"), QStringLiteral("--nofork"),
                           QStringLiteral("--print-address=1")});
  QVERIFY(!m_address.isEmpty());
  m_thread.start();
}

void TestHostileBus::cleanupTestCase() {
  m_thread.quit();
  m_thread.wait();
  Stop(m_daemon);
}

void TestHostileBus::cleanup() {
  WithdrawStandIn(QString::fromLatin1(StandInBus));
  m_standIn.reset();
  m_wedged.reset();
  m_other.reset();
}

QString TestHostileBus::Bus(const QString& kind, TStandIn*& standIn) {
  standIn = nullptr;
  if (kind == QLatin1String("wedged")) {
    const QString path = m_dir.filePath(QStringLiteral("wedged"));
    m_wedged = std::make_unique<TWedgedSocket>();
    return m_wedged->Listen(path) ? QStringLiteral("unix:path=") + path : QString();
  }
  if (kind == QLatin1String("other")) {
    const QString path = m_dir.filePath(QStringLiteral("other"));
    QLocalServer::removeServer(path);
    m_other = std::make_unique<QLocalServer>();
    QObject::connect(m_other.get(), &QLocalServer::newConnection, m_other.get(), [this] {
      while (QLocalSocket* peer = m_other->nextPendingConnection())
        peer->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 100000\r\n\r\n" +
                    QByteArray(2000, 'x'));
    });
    return m_other->listen(path) ? QStringLiteral("unix:path=") + path : QString();
  }
  m_standIn = std::make_unique<TStandIn>();
  m_standIn->Port = QStringLiteral("null");
  m_standIn->moveToThread(&m_thread);
  if (!PublishStandIn(m_address, QLatin1String(StandInBus), m_standIn.get())) return {};
  standIn = m_standIn.get();
  return m_address;
}

void TestHostileBus::misbehaving_bus_costs_its_bound_once_data() {
  QTest::addColumn<QString>("bus");
  QTest::addColumn<QString>("behaviour");
  QTest::addColumn<int>("boundMs");
  QTest::addColumn<QString>("said");
  const int list = int(TModemManagerGuard::BusBound.count());
  const int inhibit = int(TModemManagerGuard::InhibitBound.count());
  QTest::newRow("list of another shape: oass")
      << "stand-in"
      << "oass" << 0 << "its answer has the type \"oass\", not \"a{oa{sa{sv}}}\"";
  QTest::newRow("list of another shape: a{sv}")
      << "stand-in"
      << "a{sv}" << 0 << "its answer has the type \"a{sv}\", not \"a{oa{sa{sv}}}\"";
  QTest::newRow("list of another shape: a{oa{sas}}")
      << "stand-in"
      << "a{oa{sas}}" << 0 << "its answer has the type \"a{oa{sas}}\", not \"a{oa{sa{sv}}}\"";
  QTest::newRow("list never answered")
      << "stand-in"
      << "silent list" << list << "did not list its modems (no answer within 2.0 s)";
  QTest::newRow("request to leave the modem alone never answered")
      << "stand-in"
      << "silent request" << inhibit << "(no answer within 5.0 s)";
  QTest::newRow("request refused") << "stand-in"
                                   << "refuse" << 0 << "Not authorized";
  QTest::newRow("bus takes the connection and never answers")
      << "wedged"
      << "" << list << "could not be used (no answer within 2.0 s)";
  QTest::newRow("socket that speaks no bus protocol")
      << "other"
      << "" << 0 << "could not be used (the bus did not accept the program";
}

void TestHostileBus::misbehaving_bus_costs_its_bound_once() {
  QFETCH(QString, bus);
  QFETCH(QString, behaviour);
  QFETCH(int, boundMs);
  QFETCH(QString, said);
  TStandIn* standIn = nullptr;
  const QString address = Bus(bus, standIn);
  QVERIFY(!address.isEmpty());
  if (standIn) {
    standIn->Shape = behaviour.contains('{') || behaviour == QLatin1String("oass")
                         ? behaviour
                         : QStringLiteral("a{oa{sa{sv}}}");
    standIn->SilentList = behaviour == QLatin1String("silent list");
    standIn->SilentInhibit = behaviour == QLatin1String("silent request");
    standIn->Refuse = behaviour == QLatin1String("refuse");
  }
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toLocal8Bit());

  // The window's timer goes on ticking while the guard waits.
  int ticks = 0;
  QTimer alive;
  alive.setInterval(50);
  QObject::connect(&alive, &QTimer::timeout, [&ticks] { ++ticks; });
  alive.start();

  TModemManagerGuard guard(NullLines);
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  guard.Claim(1);
  const qint64 first = clock.elapsed();
  clock.restart();
  guard.Claim(2);
  guard.Claim(3);
  const qint64 later = clock.elapsed();
  const QString text = capture.Text();

  QVERIFY2(first <= boundMs + Slack.count(), qPrintable(QString::number(first)));
  if (boundMs > 0) {
    QVERIFY2(first >= boundMs - 100, qPrintable(QString::number(first)));
    QVERIFY2(ticks >= boundMs / 50 / 2, qPrintable(QString::number(ticks)));
  }
  // Remembered for the run: the later claims ask nothing and wait for nothing.
  QVERIFY2(later < 300, qPrintable(QString::number(later)));
  QVERIFY(guard.GaveUp());
  QVERIFY2(text.contains(said), qPrintable(text));
  QVERIFY2(text.contains(QStringLiteral("is not asked again in this run")), qPrintable(text));
  QCOMPARE(text.count(QStringLiteral("is not asked again in this run")), 1);
  QCOMPARE(text.count('\n'), 1);
  if (standIn) {
    QCOMPARE(standIn->Calls(QStringLiteral("GetManagedObjects")), 1);
    QVERIFY(standIn->Calls(QStringLiteral("InhibitDevice")) <= 1);
  }
}

void TestHostileBus::depot_port_reads_a_list_of_another_shape_as_none() {
  TStandIn* standIn = nullptr;
  const QString address = Bus(QStringLiteral("stand-in"), standIn);
  QVERIFY(standIn);
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  standIn->Shape = QStringLiteral("a{oa{sas}}");
  standIn->Port = QFileInfo(sim.LinkPath()).canonicalFilePath().mid(5);
  QTemporaryDir drive;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), drive.path());
  QProcess depot;
  depot.setProcessEnvironment(environment);
  depot.start(
      QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath("htflash"),
      {"--batch", "--port", sim.LinkPath(), "--dry-run", "--report", drive.filePath("report.csv")});
  QVERIFY(depot.waitForFinished(30000));
  const QByteArray err = depot.readAllStandardError();
  // The port is flashed as without the service, and says why the service was not asked.
  QVERIFY2(depot.exitCode() == 0 && err.contains("result: ready"), err.constData());
  QVERIFY2(err.contains("its answer has the type \"a{oa{sas}}\""), err.constData());
}

void TestHostileBus::stop_signal_ends_a_wait_for_the_bus_data() {
  QTest::addColumn<QString>("mode");
  QTest::newRow("window") << "window";
  QTest::newRow("depot port") << "depot";
}

void TestHostileBus::stop_signal_ends_a_wait_for_the_bus() {
  QFETCH(QString, mode);
  TStandIn* standIn = nullptr;
  const QString address = Bus(QStringLiteral("wedged"), standIn);
  QVERIFY(!address.isEmpty());
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  QTemporaryDir drive;
  QVERIFY(drive.isValid());
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), drive.path());
  environment.insert(QStringLiteral("HTFLASH_COM1"), sim.LinkPath());
  for (const char* none : {"HTFLASH_COM2", "HTFLASH_COM3", "HTFLASH_COM4"})
    environment.insert(QLatin1String(none), QStringLiteral("none"));
  QProcess program;
  program.setProcessEnvironment(environment);
  const QString htflash = QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath("htflash");
  program.start(htflash, mode == QLatin1String("window")
                             ? QStringList{}
                             : QStringList{"--batch", "--port", "COM1", "--dry-run"});
  QVERIFY(program.waitForStarted(5000));
  // The probe of COM1 has connected to the bus and waits for its answer.
  QVERIFY(m_wedged->Knocked(20000));
  QTest::qWait(200);
  QElapsedTimer clock;
  clock.start();
  ::kill(pid_t(program.processId()), SIGTERM);
  const bool ended = program.waitForFinished(5000);
  const qint64 took = clock.elapsed();
  if (!ended) {
    program.kill();
    program.waitForFinished(5000);
  }
  const QByteArray err = program.readAllStandardError();
  QVERIFY2(ended && took < Slack.count(), err.constData());
  QCOMPARE(program.exitStatus(), QProcess::CrashExit);
  QCOMPARE(program.exitCode(), SIGTERM);
  QVERIFY2(!err.contains("ModemManager is not asked again"), err.constData());
}

void TestHostileBus::bus_messages_are_read_only_as_their_signature_says_data() {
  QTest::addColumn<QByteArray>("message");
  QTest::addColumn<int>("boundMs");
  QTest::addColumn<QString>("said");
  const int bound = int(TModemManagerGuard::BusBound.count());
  // A reply (type 2) to call 1 with the body signature "s" and the string "ok"; the bus of
  // the test numbers it as the answer to the call it answers.
  const QByteArray good = QByteArray::fromHex(
      "6c020101"  // little-endian, method return, no reply expected, version 1
      "07000000"  // body: 7 bytes
      "02000000"  // serial 2
      "0f000000"  // header fields: 15 bytes
      "05"
      "01"
      "7500"
      "01000000"  // REPLY_SERIAL u 1
      "08"
      "01"
      "6700"
      "01"
      "7300"  // SIGNATURE g "s"
      "00"    // padding to 8
      "02000000"
      "6f6b00");  // "ok"
  const QString owner = QStringLiteral("did not say whether ModemManager runs (");
  QTest::newRow("a well-formed reply of another type")
      << good << 0 << owner + "its answer has the type \"s\", not \"b\")";
  QByteArray longString = good;
  longString[32] = '\x10';  // the string claims 16 bytes
  QTest::newRow("a string longer than its message")
      << longString << 0 << owner + "its answer has the type \"s\", not \"b\")";
  QByteArray badBool = good;
  // The header says the body is a boolean; its first four bytes hold 2, which is read as
  // true: the list is asked for, and answered with the same message.
  badBool.replace(QByteArray::fromHex("017300"), QByteArray::fromHex("016200"));
  QTest::newRow("a boolean other than 0 or 1")
      << badBool << 0
      << QStringLiteral(
             "did not list its modems (its answer has the type \"b\", not "
             "\"a{oa{sa{sv}}}\")");
  QByteArray noBool = badBool;
  noBool[4] = '\0';  // no body
  noBool.chop(7);
  QTest::newRow("a boolean missing from its body")
      << noBool << 0 << owner + "its answer could not be read (";
  QByteArray bigArray = QByteArray::fromHex(
      "6c020101"
      "08000000"
      "02000000"
      "10000000"
      "05"
      "01"
      "7500"
      "01000000"
      "08"
      "01"
      "6700"
      "02"
      "617900"
      "ffffff7f"
      "00000000");
  QTest::newRow("an array longer than the bus allows")
      << bigArray << 0 << owner + "its answer has the type \"ay\", not \"b\")";
  // Passed over as no message at all: the call waits for its answer within its bound.
  const QByteArray unnumbered = QByteArray::fromHex("6c020101") + QByteArray(12, '\0');
  QTest::newRow("a message without a serial number")
      << unnumbered << bound << owner + "no answer within 2.0 s)";
  QTest::newRow("no protocol of the bus")
      << QByteArray("HTTP/1.1 400 Bad Request\r\n") << 0 << owner + "the connection failed: ";
}

void TestHostileBus::bus_messages_are_read_only_as_their_signature_says() {
  QFETCH(QByteArray, message);
  QFETCH(int, boundMs);
  QFETCH(QString, said);
  TScriptedBus bus(message);
  const QString path = m_dir.filePath(QStringLiteral("scripted"));
  QVERIFY(bus.Listen(path));
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", QStringLiteral("unix:path=%1").arg(path).toLocal8Bit());
  TModemManagerGuard guard(NullLines);
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  guard.Claim(1);
  const qint64 took = clock.elapsed();
  const QString text = capture.Text();
  QVERIFY2(took <= boundMs + Slack.count(), qPrintable(QString::number(took)));
  if (boundMs > 0) QVERIFY2(took >= boundMs - 100, qPrintable(QString::number(took)));
  QVERIFY(guard.GaveUp());
  QVERIFY2(text.contains(said), qPrintable(text));
  QCOMPARE(text.count('\n'), 1);
}

QTEST_GUILESS_MAIN(TestHostileBus)
#include "tst_hostile_bus.moc"
