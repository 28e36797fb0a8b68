// The utility on an X desktop (a virtual X server and a private session bus): the window's
// WM_CLASS is what the desktop entry promises, and on a desktop with a global menu the menu bar
// with "E&xit" and "&About" stays in the window and works there. During a flash the dock's
// launcher entry shows its progress, and a flash that ends while the user is in another window
// is told by a notification.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>
#include <memory>

#include "SimProcess.h"
#include "VirtualDesktop.h"

namespace {

const QString Caption = QStringLiteral("Halvern Tarrow Strato Upgrade Program");
constexpr char RegistrarService[] = "com.canonical.AppMenu.Registrar";
constexpr char RegistrarPath[] = "/com/canonical/AppMenu/Registrar";
constexpr char BusName[] = "ht-desktop-test";
// The client area under the menu bar.
constexpr int ClientHeight = 418;

}  // namespace

// What a desktop with a global menu runs: the service that windows hand their menu bars to.
class TMenuRegistrar : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.AppMenu.Registrar")

 public:
  // Every window that handed its menu bar over, and every one that took it back.
  QList<uint> Registered;
  QList<uint> Unregistered;

 public slots:
  void RegisterWindow(uint windowId, const QDBusObjectPath& menuObjectPath) {
    Q_UNUSED(menuObjectPath);
    Registered << windowId;
  }
  void UnregisterWindow(uint windowId) { Unregistered << windowId; }
};

// What a desktop's notification service offers, recording what it is asked to show.
class TNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList Shown;

 public slots:
  uint Notify(const QString& application, uint replaces, const QString& icon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int timeout) {
    Q_UNUSED(application);
    Q_UNUSED(replaces);
    Q_UNUSED(icon);
    Q_UNUSED(actions);
    Q_UNUSED(hints);
    Q_UNUSED(timeout);
    Shown << summary + QStringLiteral(" | ") + body;
    return uint(Shown.size());
  }
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

// What a dock reads: the launcher entry's updates, in order.
class TLauncherListener : public QObject {
  Q_OBJECT

 public:
  QList<double> Progress;
  QList<bool> Visible;
  QStringList Applications;

 public slots:
  void Update(const QString& application, const QVariantMap& properties) {
    Applications << application;
    Progress << properties.value(QStringLiteral("progress")).toDouble();
    Visible << properties.value(QStringLiteral("progress-visible")).toBool();
  }
};

class TestDesktop : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void window_class_is_the_desktop_entrys();
  void menu_bar_stays_in_the_window_data();
  void menu_bar_stays_in_the_window();
  void flash_shows_on_the_desktop();

 private:
  // Starts the utility on the virtual X server; returns its window's id once it is shown.
  // COM1 is `com1` where given.
  QString StartUtility(QProcess& program, const QString& desktop, const QString& com1 = {});
  QString Tool(const QString& program, const QStringList& arguments);

  TVirtualDesktop m_desktop;
};

void TestDesktop::initTestCase() {
  QVERIFY2(m_desktop.Start(), qPrintable(m_desktop.ErrorText()));
}

void TestDesktop::cleanupTestCase() {
  QDBusConnection::disconnectFromBus(QLatin1String(BusName));
  m_desktop.Stop();
}

QString TestDesktop::Tool(const QString& program, const QStringList& arguments) {
  QProcess tool;
  tool.setProcessEnvironment(m_desktop.Environment());
  tool.start(program, arguments);
  // The event loop keeps running meanwhile: the registrar may be called.
  QDeadlineTimer deadline(30000);
  while (tool.state() != QProcess::NotRunning && !deadline.hasExpired()) QTest::qWait(20);
  if (tool.state() != QProcess::NotRunning) {
    tool.kill();
    tool.waitForFinished(5000);
  }
  return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

QString TestDesktop::StartUtility(QProcess& program, const QString& desktop, const QString& com1) {
  QProcessEnvironment environment = m_desktop.UtilityEnvironment(com1);
  if (desktop.isEmpty()) {
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
  } else {
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktop);
  }
  program.setProcessEnvironment(environment);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(qEnvironmentVariable("HTFLASH_BIN_DIR") + QStringLiteral("/htflash"), {});
  if (!program.waitForStarted(10000)) return {};
  return Tool(QStringLiteral("xdotool"),
              {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
               QStringLiteral("--name"), QLatin1Char('^') + Caption + QLatin1Char('$')})
      .split('\n')
      .value(0)
      .trimmed();
}

void TestDesktop::window_class_is_the_desktop_entrys() {
  QProcess program;
  const QString window = StartUtility(program, QString());
  QVERIFY2(!window.isEmpty(), "the window did not appear");
  const QString property =
      Tool(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_CLASS")});
  Stop(program);

  // WM_CLASS(STRING) = "instance", "class"
  const auto match =
      QRegularExpression(QStringLiteral("= \"([^\"]*)\", \"([^\"]*)\"")).match(property);
  QVERIFY2(match.hasMatch(), qPrintable(property));
  qInfo().noquote() << "measured" << property.trimmed();
  QSettings entry(qEnvironmentVariable("HTFLASH_BUILD_DIR") +
                      QStringLiteral("/dist/%1.desktop").arg(QLatin1String(HT_APP_ID)),
                  QSettings::IniFormat);
  entry.beginGroup(QStringLiteral("Desktop Entry"));
  QCOMPARE(match.captured(2), entry.value(QStringLiteral("StartupWMClass")).toString());
  QCOMPARE(match.captured(1), entry.value(QStringLiteral("Exec")).toString());
}

void TestDesktop::menu_bar_stays_in_the_window_data() {
  QTest::addColumn<QString>("desktop");
  QTest::newRow("KDE Plasma") << QStringLiteral("KDE");
  QTest::newRow("Unity") << QStringLiteral("Unity");
  QTest::newRow("other") << QString();
}

void TestDesktop::menu_bar_stays_in_the_window() {
  QFETCH(QString, desktop);
  QDBusConnection bus =
      QDBusConnection::connectToBus(m_desktop.BusAddress(), QLatin1String(BusName));
  QVERIFY2(bus.isConnected(), qPrintable(bus.lastError().message()));
  TMenuRegistrar registrar;
  QVERIFY(bus.registerObject(QLatin1String(RegistrarPath), &registrar,
                             QDBusConnection::ExportAllSlots));
  QVERIFY(bus.registerService(QLatin1String(RegistrarService)));

  QProcess program;
  const QString window = StartUtility(program, desktop);
  const auto cleanUp = qScopeGuard([&] {
    Stop(program);
    bus.unregisterService(QLatin1String(RegistrarService));
    bus.unregisterObject(QLatin1String(RegistrarPath));
  });
  QVERIFY2(!window.isEmpty(), "the window did not appear");
  // A window that hands its menu bar to the desktop does so as it is shown.
  QTest::qWait(1500);
  QCOMPARE(registrar.Registered, QList<uint>());

  const QString geometry =
      Tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
  const auto size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
  QVERIFY2(size.hasMatch(), qPrintable(geometry));
  const int barHeight = size.captured(2).toInt() - ClientHeight;
  QVERIFY2(barHeight > 0, qPrintable(QStringLiteral("no menu bar in the window: ") + geometry));

  // "E&xit", the bar's first item, ends the program from inside the window.
  Tool(QStringLiteral("xdotool"),
       {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("14"),
        QString::number(barHeight / 2), QStringLiteral("click"), QStringLiteral("1")});
  QTRY_VERIFY_WITH_TIMEOUT(program.state() == QProcess::NotRunning, 10000);
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), 0);
}

void TestDesktop::flash_shows_on_the_desktop() {
  QDBusConnection bus =
      QDBusConnection::connectToBus(m_desktop.BusAddress(), QLatin1String(BusName));
  QVERIFY2(bus.isConnected(), qPrintable(bus.lastError().message()));
  TNotificationServer notifications;
  TLauncherListener launcher;
  QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &notifications,
                             QDBusConnection::ExportAllSlots));
  QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
  QVERIFY(bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                      QStringLiteral("Update"), &launcher, SLOT(Update(QString, QVariantMap))));
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  QProcess program;
  QProcess elsewhere;
  const QString window = StartUtility(program, QString(), sim.LinkPath());
  const auto cleanUp = qScopeGuard([&] {
    Stop(program);
    Stop(elsewhere);
    bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  });
  QVERIFY2(!window.isEmpty(), "the window did not appear");

  QByteArray log;
  const auto logged = [&](const char* line) {
    log += program.readAll();
    return log.contains(line);
  };
  QTRY_VERIFY_WITH_TIMEOUT(logged("Press the FLASH! button"), 20000);
  const QString geometry =
      Tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window});
  const auto size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)")).match(geometry);
  QVERIFY2(size.hasMatch(), qPrintable(geometry));
  const int barHeight = size.captured(2).toInt() - ClientHeight;
  // "&FLASH!", in the middle of the button row; then the user turns to another window.
  Tool(QStringLiteral("xdotool"),
       {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("243"),
        QString::number(barHeight + 400), QStringLiteral("click"), QStringLiteral("1")});
  QTRY_VERIFY_WITH_TIMEOUT(logged("Programming FLASHROM"), 30000);
  elsewhere.setProcessEnvironment(m_desktop.Environment());
  elsewhere.start(QStringLiteral("xlogo"), {});
  QVERIFY(elsewhere.waitForStarted(5000));
  const QString other =
      Tool(QStringLiteral("xdotool"),
           {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
            QStringLiteral("--class"), QStringLiteral("xlogo")})
          .split('\n')
          .value(0)
          .trimmed();
  Tool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), other});

  QTRY_VERIFY_WITH_TIMEOUT(logged("Complete."), 90000);
  QTRY_COMPARE_WITH_TIMEOUT(notifications.Shown.size(), 1, 5000);
  qInfo() << "launcher progress:" << launcher.Progress;
  QCOMPARE(notifications.Shown.first(),
           QStringLiteral("Halvern Tarrow Flash Utility | COM1: Complete."));
  // Both images as one: rising from the start to full, then taken off the entry.
  QVERIFY(launcher.Progress.size() >= 3);
  QCOMPARE(launcher.Applications.first(),
           QStringLiteral("application://%1.desktop").arg(QLatin1String(HT_APP_ID)));
  QCOMPARE(launcher.Visible.last(), false);
  const QList<double> shown = launcher.Progress.mid(0, launcher.Progress.size() - 1);
  QVERIFY(std::is_sorted(shown.cbegin(), shown.cend()));
  QVERIFY(shown.first() < 0.1);
  QVERIFY(shown.last() > 0.99);
  // The boot image's part ends well before the whole is full.
  QVERIFY(std::any_of(shown.cbegin(), shown.cend(), [](double p) { return p > 0.2 && p < 0.8; }));
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
