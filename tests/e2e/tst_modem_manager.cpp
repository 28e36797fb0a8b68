// ModemManager, where it runs, is asked to leave the modem alone while the utility probes and
// flashes it: a stand-in of the service on a private bus, given to the utility as its system
// bus, sees the request for the modem's device before the modem receives its first byte, and
// the release once the run is over. Without the service nothing is asked.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include "E2eFixture.h"
#include "ModemManagerStandIn.h"

using namespace e2e;

namespace {

constexpr char StandInBus[] = "ht-modem-manager-stand-in";
const QString Rewrite = QStringLiteral("AT&F1S0=0&W&F2S0=0&W1YZ");
const QString OurModem = QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-4");
const QString OtherModem = QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-5");

// One InhibitDevice call, with the commands the modem had received when it arrived.
struct TCall {
  QString uid;
  bool inhibit = false;
  QStringList commandsBefore;
};

// The service's manager object: its modems (device uid and port name) for GetManagedObjects,
// and InhibitDevice, agreed to or refused. It lives on a thread of its own, so that it answers
// while the utility's thread waits for the answer.
class TStandIn : public QDBusVirtualObject {
 public:
  QList<QPair<QString, QString>> Modems;
  bool Refuse = false;
  QString Transcript;

  QList<TCall> Calls() const {
    QMutexLocker lock(&m_mutex);
    return m_calls;
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == QLatin1String("GetManagedObjects")) {
      TMmObjects objects;
      for (qsizetype i = 0; i < Modems.size(); ++i) {
        const QString control = QStringLiteral("cdc-wdm%1").arg(i);
        TMmInterfaces interfaces;
        interfaces.insert(
            QLatin1String(ModemManagerModemInterface),
            ModemProperties(Modems[i].first, control, {{control, 6}, {Modems[i].second, 3}}));
        interfaces.insert(QStringLiteral("org.freedesktop.DBus.Properties"), {});
        objects.insert(
            QDBusObjectPath(QStringLiteral("/org/freedesktop/ModemManager1/Modem/%1").arg(i)),
            interfaces);
      }
      return connection.send(message.createReply(QVariant::fromValue(objects)));
    }
    if (message.member() == QLatin1String("InhibitDevice") && message.arguments().size() == 2) {
      TCall call{message.arguments()[0].toString(), message.arguments()[1].toBool(), {}};
      for (const QString& line : TSimProcess::ReadTranscript(Transcript)) {
        if (line.startsWith(QLatin1String(">> "))) call.commandsBefore << line.mid(3);
      }
      {
        QMutexLocker lock(&m_mutex);
        m_calls << call;
      }
      if (Refuse) return SendRefusal(message, connection);
      return connection.send(message.createReply());
    }
    return false;
  }

 private:
  mutable QMutex m_mutex;
  QList<TCall> m_calls;
};

QString Describe(const QList<TCall>& calls) {
  QStringList lines;
  for (const TCall& c : calls)
    lines << QStringLiteral("InhibitDevice(%1, %2) after %3 commands")
                 .arg(c.uid)
                 .arg(c.inhibit)
                 .arg(c.commandsBefore.size());
  return lines.join('\n');
}

TPayloadPlan SmallPlan() {
  TPayloadPlan plan;
  plan.boot = HexImage(20, 1);
  plan.main = HexImage(40, 2);
  return plan;
}

}  // namespace

class TestModemManager : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();
  void modem_is_left_alone_from_the_first_byte_to_the_end_of_the_flash();
  void quitting_while_idle_lets_the_modem_go();
  void refusal_is_explained_and_the_run_goes_on();
  void without_the_service_nothing_is_asked();

 private:
  // Starts the stand-in on the private bus, managing the simulator's port and another modem.
  void StartStandIn(const TSimProcess& sim, bool refuse);

  QProcess m_bus;
  QString m_address;
  QThread m_thread;
  std::unique_ptr<TStandIn> m_standIn;
};

void TestModemManager::initTestCase() {
  RegisterModemManagerTypes();
  m_bus.start(QStringLiteral("dbus-daemon"),
              {QStringLiteral("--session"), QStringLiteral("--nofork"),
               QStringLiteral("--print-address=1")});
  QVERIFY(m_bus.waitForStarted(10000));
  while (!m_bus.canReadLine()) QVERIFY(m_bus.waitForReadyRead(10000));
  m_address = QString::fromLocal8Bit(m_bus.readLine()).trimmed();
  QVERIFY(!m_address.isEmpty());
  // The utility's system bus, from its first use on.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.toLocal8Bit());
  m_thread.start();
}

void TestModemManager::cleanupTestCase() {
  m_thread.quit();
  m_thread.wait();
  m_bus.terminate();
  m_bus.waitForFinished(5000);
}

void TestModemManager::init() {
  // Each test's records to itself; nothing of them matters here.
  static int tests = 0;
  QTemporaryDir* state = new QTemporaryDir;
  state->setAutoRemove(true);
  connect(this, &QObject::destroyed, [state] { delete state; });
  qputenv("XDG_STATE_HOME", QDir(state->path()).filePath(QString::number(++tests)).toLocal8Bit());
}

void TestModemManager::cleanup() {
  WithdrawStandIn(QString::fromLatin1(StandInBus));
  m_standIn.reset();
}

void TestModemManager::StartStandIn(const TSimProcess& sim, bool refuse) {
  m_standIn = std::make_unique<TStandIn>();
  const QString node = QFileInfo(sim.LinkPath()).canonicalFilePath();
  QVERIFY(node.startsWith(QLatin1String("/dev/")));
  m_standIn->Modems = {{OurModem, node.mid(5)}, {OtherModem, QStringLiteral("ttyUSB9")}};
  m_standIn->Refuse = refuse;
  m_standIn->Transcript = sim.TranscriptPath();
  m_standIn->moveToThread(&m_thread);
  QString why;
  QVERIFY2(PublishStandIn(m_address, QLatin1String(StandInBus), m_standIn.get(), &why),
           qPrintable(why));
}

void TestModemManager::modem_is_left_alone_from_the_first_byte_to_the_end_of_the_flash() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  StartStandIn(*sim, false);
  const QString program = run.Program(SmallPlan(), QStringLiteral("htflash-mm"));
  TStderrCapture capture;
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.Button2->isEnabled());
  QCOMPARE(m_standIn->Calls().size(), qsizetype(1));

  Flash(run);
  VerifyClosed(run);
  const QList<TCall> calls = m_standIn->Calls();
  QVERIFY2(calls.size() == 2, qPrintable(Describe(calls)));
  QCOMPARE(calls[0].uid, OurModem);
  QVERIFY(calls[0].inhibit);
  QCOMPARE(calls[0].commandsBefore, QStringList());
  QCOMPARE(calls[1].uid, OurModem);
  QVERIFY(!calls[1].inhibit);
  QVERIFY2(calls[1].commandsBefore.contains(Rewrite + QStringLiteral("\\r")),
           qPrintable(calls[1].commandsBefore.join('\n')));
  const QString said = capture.Text();
  QVERIFY2(said.contains(QStringLiteral("htflash: COM1: ModemManager leaves the modem on %1 "
                                        "(device %2) alone for this run")
                             .arg(sim->LinkPath(), OurModem)),
           qPrintable(said));
}

void TestModemManager::quitting_while_idle_lets_the_modem_go() {
  std::optional<TSimProcess> kept;
  {
    TE2eRun run;
    TSimProcess* sim = run.AttachSim(1, {});
    QVERIFY(sim);
    StartStandIn(*sim, false);
    TForm1& form = run.Show({DemoProgram()});
    QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
    QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(20));
    QCOMPARE(m_standIn->Calls().size(), qsizetype(1));
    form.Button1->click();
    QTRY_VERIFY(!form.isVisible());
  }
  // The window is gone with the run, and with it the request: sent as the program ends, not
  // waited for (the end of the connection lets the modem go in any case).
  QTRY_VERIFY2(m_standIn->Calls().size() == 2, qPrintable(Describe(m_standIn->Calls())));
  const QList<TCall> calls = m_standIn->Calls();
  QVERIFY(calls[0].inhibit && !calls[1].inhibit);
  QCOMPARE(calls[1].uid, OurModem);
}

void TestModemManager::refusal_is_explained_and_the_run_goes_on() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  StartStandIn(*sim, true);
  TStderrCapture capture;
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  const QString said = capture.Text();
  QVERIFY(form.Button2->isEnabled());
  QVERIFY2(said.contains(QStringLiteral("ModemManager manages the modem on %1 and refused to leave "
                                        "it alone for this run")
                             .arg(sim->LinkPath())) &&
               said.contains(QStringLiteral("Not authorized")) &&
               said.contains(QStringLiteral("60-htflash-modem.rules")),
           qPrintable(said));
  QCOMPARE(m_standIn->Calls().size(), qsizetype(1));
}

void TestModemManager::without_the_service_nothing_is_asked() {
  TE2eRun run;
  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  TStderrCapture capture;
  TForm1& form = run.Show({DemoProgram()});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(form.Button2->isEnabled());
  const QString said = capture.Text();
  QVERIFY2(!said.contains(QStringLiteral("ModemManager")), qPrintable(said));
}

HT_E2E_TEST_MAIN(TestModemManager)
#include "tst_modem_manager.moc"
