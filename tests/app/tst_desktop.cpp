// The utility on an X desktop (a virtual X server and a private session bus): the window's
// WM_CLASS is what the desktop entry promises, and on a desktop with a global menu the menu bar
// with "E&xit" and "&About" stays in the window and works there. During a flash the dock's
// launcher entry shows its progress, and a flash that ends while the user is in another window
// is told by a notification. A session bus that takes the connection and never answers (a hung
// bus daemon) leaves the desktop out, said in one line: the window comes up and flashes all the
// same, and a stop signal ends the program at once.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>

#include "SimProcess.h"
#include "StderrCapture.h"
#include "VirtualDesktop.h"
#include "WedgedSocket.h"
#include "app/DesktopProgress.h"

namespace {

const QString Caption = QStringLiteral("Halvern Tarrow Strato Upgrade Program");
constexpr char RegistrarService[] = "com.canonical.AppMenu.Registrar";
constexpr char RegistrarPath[] = "/com/canonical/AppMenu/Registrar";
constexpr char BusName[] = "ht-desktop-test";
// The client area under the menu bar.
constexpr int ClientHeight = 418;
// Beyond a bound, what a loaded machine may add before the program notices.
constexpr std::chrono::milliseconds Slack{1500};
const QString HungBusLine = QStringLiteral("could not be used (no answer within 2.0 s)");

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
  void hung_session_bus_leaves_the_desktop_out();
  void stop_signal_ends_the_program_on_a_hung_session_bus_data();
  void stop_signal_ends_the_program_on_a_hung_session_bus();
  void desktop_progress_never_waits_for_the_session_bus();

 private:
  // Starts the utility on the virtual X server; returns its window's id once it is shown.
  // COM1 is `com1` where given; the session bus is `sessionBus` where given.
  QString StartUtility(QProcess& program, const QString& desktop, const QString& com1 = {},
                       const QString& sessionBus = {});
  QString Tool(const QString& program, const QStringList& arguments);
  // Presses "&FLASH!" once the modem on COM1 is found, runs `whileSending` once the upload
  // runs, and waits for the flash's end; `log` collects what the utility wrote.
  void Flash(QProcess& program, const QString& window, QByteArray& log,
             const std::function<void()>& whileSending = {});
  // A session bus that takes the connection and never answers.
  QString HungBus(TWedgedSocket& socket);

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

QString TestDesktop::StartUtility(QProcess& program, const QString& desktop, const QString& com1,
                                  const QString& sessionBus) {
  QProcessEnvironment environment = m_desktop.UtilityEnvironment(com1);
  if (!sessionBus.isEmpty())
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), sessionBus);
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

void TestDesktop::Flash(QProcess& program, const QString& window, QByteArray& log,
                        const std::function<void()>& whileSending) {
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
  // "&FLASH!", in the middle of the button row.
  Tool(QStringLiteral("xdotool"),
       {QStringLiteral("mousemove"), QStringLiteral("--window"), window, QStringLiteral("243"),
        QString::number(barHeight + 400), QStringLiteral("click"), QStringLiteral("1")});
  QTRY_VERIFY_WITH_TIMEOUT(logged("Programming FLASHROM"), 30000);
  if (whileSending) whileSending();
  if (QTest::currentTestFailed()) return;
  QTRY_VERIFY_WITH_TIMEOUT(logged("Complete."), 90000);
}

QString TestDesktop::HungBus(TWedgedSocket& socket) {
  const QString path = m_desktop.FilePath(QStringLiteral("hung-bus"));
  return socket.Listen(path) ? QStringLiteral("unix:path=") + path : QString();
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
  // Once the upload runs, the user turns to another window.
  Flash(program, window, log, [&] {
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
  });
  if (QTest::currentTestFailed()) return;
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

void TestDesktop::hung_session_bus_leaves_the_desktop_out() {
  TWedgedSocket hung;
  const QString bus = HungBus(hung);
  QVERIFY(!bus.isEmpty());
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  QProcess program;
  const auto cleanUp = qScopeGuard([&] { Stop(program); });
  const QString window = StartUtility(program, QString(), sim.LinkPath(), bus);
  QVERIFY2(!window.isEmpty(), "the window did not appear");
  QByteArray log;
  Flash(program, window, log);
  if (QTest::currentTestFailed()) return;
  const QString said = QString::fromLocal8Bit(log);
  QVERIFY2(said.count(QStringLiteral("the session bus")) == 1 && said.contains(HungBusLine),
           qPrintable(said));
}

void TestDesktop::stop_signal_ends_the_program_on_a_hung_session_bus_data() {
  QTest::addColumn<bool>("windowShown");
  QTest::newRow("while the bus is waited for") << false;
  QTest::newRow("with the window shown") << true;
}

void TestDesktop::stop_signal_ends_the_program_on_a_hung_session_bus() {
  QFETCH(bool, windowShown);
  TWedgedSocket hung;
  const QString bus = HungBus(hung);
  QVERIFY(!bus.isEmpty());
  QProcess program;
  const auto cleanUp = qScopeGuard([&] { Stop(program); });
  if (windowShown) {
    QVERIFY2(!StartUtility(program, QString(), QString(), bus).isEmpty(),
             "the window did not appear");
  } else {
    QProcessEnvironment environment = m_desktop.UtilityEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
    program.setProcessEnvironment(environment);
    program.start(qEnvironmentVariable("HTFLASH_BIN_DIR") + QStringLiteral("/htflash"), {});
    QVERIFY(program.waitForStarted(10000));
    QVERIFY(hung.Knocked(20000));
  }
  QElapsedTimer clock;
  clock.start();
  ::kill(pid_t(program.processId()), SIGTERM);
  const bool ended = program.waitForFinished(5000);
  const qint64 took = clock.elapsed();
  QVERIFY2(ended && took < Slack.count(), qPrintable(QString::number(took)));
  QCOMPARE(program.exitStatus(), QProcess::CrashExit);
  QCOMPARE(program.exitCode(), SIGTERM);
}

void TestDesktop::desktop_progress_never_waits_for_the_session_bus() {
  // A session bus that hangs only once the utility runs: the progress and the notification are
  // sent without waiting, and the bus's silence is said once, within its bound.
  TWedgedSocket hung;
  const QString bus = HungBus(hung);
  QVERIFY(!bus.isEmpty());
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("DBUS_SESSION_BUS_ADDRESS", bus.toLocal8Bit());
  const auto restore = qScopeGuard([&] { qputenv("DBUS_SESSION_BUS_ADDRESS", saved); });
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  {
    TDesktopProgress progress;
    progress.ShowProgress(0.25);
    progress.Notify(QStringLiteral("summary"), QStringLiteral("body"));
    progress.ShowProgress(0.5);
    progress.ClearProgress();
    QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(int((BusAnswerBound + Slack).count()));
    progress.Notify(QStringLiteral("summary"), QStringLiteral("body"));
  }
  const QString said = capture.Text();
  QCOMPARE(said.count('\n'), 1);
  QVERIFY2(said.contains(HungBusLine) && said.contains(bus), qPrintable(said));
}

QTEST_GUILESS_MAIN(TestDesktop)
#include "tst_desktop.moc"
