// The window as a screen reader reads it: the utility runs on a virtual X server against a
// simulated modem, with a private session bus and the desktop's accessibility bus on it, and a
// reader over that bus (tests/app/atspi_reader.py) walks the tree and presses "FLASH!". Every
// control that can take focus has a role and a name, and the progress bar announces the
// upload's progress until it is full.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include "SimProcess.h"
#include "VirtualDesktop.h"

namespace {

constexpr char ApplicationName[] = "Halvern Tarrow Flash Utility";
constexpr char BusName[] = "ht-atspi-test";
constexpr char AtspiLauncher[] = "/usr/libexec/at-spi-bus-launcher";
// The system's Python, which the distribution's AT-SPI client belongs to.
constexpr char Python[] = "/usr/bin/python3";
// The reader's wait for the upload to fill the gauge, in seconds.
constexpr int UploadSeconds = 90;

}  // namespace

class TestAtspi : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void screen_reader_reads_every_control_and_the_progress();

 private:
  TVirtualDesktop m_desktop;
  QProcess m_atspi;
};

void TestAtspi::initTestCase() {
  QVERIFY2(m_desktop.Start(), qPrintable(m_desktop.ErrorText()));

  // The desktop's accessibility bus, and the switch a screen reader turns on as it starts.
  m_atspi.setProcessEnvironment(m_desktop.Environment());
  m_atspi.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_atspi.start(QLatin1String(AtspiLauncher), {QStringLiteral("--launch-immediately")});
  QVERIFY2(m_atspi.waitForStarted(10000), "the accessibility bus did not start");
  QDBusConnection bus =
      QDBusConnection::connectToBus(m_desktop.BusAddress(), QLatin1String(BusName));
  QVERIFY2(bus.isConnected(), qPrintable(bus.lastError().message()));
  QTRY_VERIFY_WITH_TIMEOUT(
      bus.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")).value(), 10000);
  QDBusMessage turnOn = QDBusMessage::createMethodCall(
      QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
  turnOn << QStringLiteral("org.a11y.Status") << QStringLiteral("ScreenReaderEnabled")
         << QVariant::fromValue(QDBusVariant(true));
  const QDBusMessage answer = bus.call(turnOn);
  QVERIFY2(answer.type() == QDBusMessage::ReplyMessage, qPrintable(answer.errorMessage()));
}

void TestAtspi::cleanupTestCase() {
  QDBusConnection::disconnectFromBus(QLatin1String(BusName));
  Stop(m_atspi);
  m_desktop.Stop();
}

void TestAtspi::screen_reader_reads_every_control_and_the_progress() {
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));

  QProcess program;
  program.setProcessEnvironment(m_desktop.UtilityEnvironment(sim.LinkPath()));
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  program.start(qEnvironmentVariable("HTFLASH_BIN_DIR") + QStringLiteral("/htflash"), {});
  QVERIFY(program.waitForStarted(10000));
  const auto stopProgram = qScopeGuard([&] { Stop(program); });

  QProcess reader;
  reader.setProcessEnvironment(m_desktop.Environment());
  reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  reader.start(
      QLatin1String(Python),
      {qEnvironmentVariable("HTFLASH_SOURCE_DIR") + QStringLiteral("/tests/app/atspi_reader.py"),
       QLatin1String(ApplicationName), QString::number(UploadSeconds)});
  QVERIFY(reader.waitForStarted(10000));
  QVERIFY(reader.waitForFinished((UploadSeconds + 60) * 1000));
  const QList<QByteArray> lines = reader.readAllStandardOutput().split('\n');

  QStringList faults;
  QStringList tree;
  // The names of the node being read and of its ancestors, by depth.
  QStringList path;
  QStringList controls;
  QList<int> values;
  QString end;
  QString gaugeName;
  QString com1Text;
  for (const QByteArray& line : lines) {
    if (line.trimmed().isEmpty()) continue;
    const QJsonObject record = QJsonDocument::fromJson(line).object();
    const QString kind = record[QStringLiteral("kind")].toString();
    const QString role = record[QStringLiteral("role")].toString();
    const QString name = record[QStringLiteral("name")].toString();
    if (kind == QStringLiteral("node")) {
      tree << QString(record[QStringLiteral("depth")].toInt() * 2, QLatin1Char(' ')) + role +
                  QStringLiteral(" \"") + name + QLatin1Char('"');
      if (role == QStringLiteral("progress bar")) gaugeName = name;
      if (role == QStringLiteral("text") && name == QStringLiteral("COM1")) {
        com1Text = record[QStringLiteral("text")].toString();
      }
      const int depth = record[QStringLiteral("depth")].toInt();
      path = path.mid(0, depth);
      path << name;
      if (!record[QStringLiteral("focusable")].toBool()) continue;
      controls << role + QStringLiteral(" \"") + name + QLatin1Char('"');
      if (role.isEmpty() || role == QStringLiteral("unknown") || name.isEmpty()) {
        faults << QStringLiteral("focusable %1 without a name or a role").arg(role);
      }
      // Nothing nameless is read out on the way to a control.
      if (path.mid(0, depth).contains(QString())) {
        faults << QStringLiteral("an unnamed container holds %1 \"%2\"").arg(role, name);
      }
    } else if (kind == QStringLiteral("value")) {
      values << record[QStringLiteral("value")].toInt();
    } else if (kind == QStringLiteral("end")) {
      end = record[QStringLiteral("reason")].toString();
    }
  }
  qInfo().noquote() << "the tree:\n" + tree.join(QLatin1Char('\n'));
  qInfo() << "progress announced:" << values;
  QVERIFY2(!end.isEmpty(), "the reader ended without a word");

  QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  for (const char* expected :
       {"check box \"Flash COM1\"", "check box \"Flash COM4\"", "push button \"FLASH!\"",
        "push button \"Quit\"", "push button \"Start Over\""}) {
    QVERIFY2(controls.contains(QLatin1String(expected)), expected);
  }
  QVERIFY2(std::any_of(controls.cbegin(), controls.cend(),
                       [](const QString& c) { return c.endsWith("\"System events:\""); }),
           "the log is not named for its label");
  QCOMPARE(com1Text, QStringLiteral("Strato 56K modem found."));
  QCOMPARE(gaugeName, QStringLiteral("Flash Progress:"));
  QCOMPARE(end, QStringLiteral("full"));
  // The announcements follow the upload: rising, from its first report to full.
  QVERIFY(values.size() >= 2);
  QVERIFY(std::is_sorted(values.cbegin(), values.cend()));
  QVERIFY(values.first() < 100);
  QCOMPARE(values.last(), 100);
}

QTEST_GUILESS_MAIN(TestAtspi)
#include "tst_atspi.moc"
