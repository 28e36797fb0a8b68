// The station drives one port's flash by itself, its host only showing: detection to its end,
// and a stop that ends the run. The port is a line of a kind that only this test knows, a
// loopback pair whose far end the test plays as the modem: a new kind of line is one row of
// the table of line kinds, added here, and nothing else.

#include <QDir>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <optional>

#include "modem/LineAddress.h"
#include "modem/LineTransport.h"
#include "modem/PortChoice.h"
#include "modem/PortIdentity.h"
#include "modem/SerialLink.h"
#include "sequencer/SequencerHost.h"
#include "station/FlashStation.h"

namespace {

constexpr char LoopScheme[] = "loop://";

class TLoopTransport;

// The far end of a loopback pair: a modem that answers each command line from its script,
// echo first, and keeps what it was sent.
class TLoopModem : public QObject {
 public:
  explicit TLoopModem(QString name);
  ~TLoopModem() override;

  QHash<QByteArray, QByteArray> Script;
  QList<QByteArray> Received;
  // Runs on every command line received, before any answer.
  std::function<void(const QByteArray& command)> OnCommand;
  QPointer<TLoopTransport> End;

  void Take(const QByteArray& bytes);

 private:
  QString m_name;
  QByteArray m_line;
};

QHash<QString, TLoopModem*>& Modems() {
  static QHash<QString, TLoopModem*> modems;
  return modems;
}

// The near end, as the link opens it.
class TLoopTransport : public TLineTransport {
 public:
  void Open(const TLineAddress& line, std::int32_t, const QString&) override {
    TLoopModem* modem = Modems().value(line.Text.mid(int(sizeof LoopScheme) - 1));
    if (modem == nullptr) throw ESerialError("no such loop");
    m_modem = modem;
    m_modem->End = this;
    m_rx.clear();
  }
  bool IsOpen() const override { return m_modem != nullptr; }
  void SetBaud(std::int32_t) override {}
  qint64 Write(const QByteArray& bytes) override {
    QTimer::singleShot(0, m_modem, [modem = m_modem, bytes] { modem->Take(bytes); });
    QTimer::singleShot(0, this, [this] { emit BytesWritten(); });
    return bytes.size();
  }
  void PushHeld() override {}
  qint64 Pending() const override { return 0; }
  qint64 Queued() const override { return 0; }
  TTransmitter Transmitter() override { return {}; }
  void ClearOutput() override {}
  void WaitForWritten(std::chrono::milliseconds) override {}
  qint64 BytesAvailable() const override { return m_rx.size(); }
  QByteArray Read(qint64 maximum) override {
    const QByteArray taken = m_rx.left(maximum);
    m_rx.remove(0, taken.size());
    return taken;
  }
  void Close(bool) override { m_modem = nullptr; }

  void Deliver(const QByteArray& bytes) {
    if (m_modem == nullptr) return;
    m_rx += bytes;
    emit ReadyRead();
  }

 private:
  QPointer<TLoopModem> m_modem;
  QByteArray m_rx;
};

TLoopModem::TLoopModem(QString name) : m_name(std::move(name)) {
  Modems().insert(m_name, this);
}

TLoopModem::~TLoopModem() {
  Modems().remove(m_name);
}

void TLoopModem::Take(const QByteArray& bytes) {
  for (const char c : bytes) {
    m_line += c;
    if (c != '\r') continue;
    const QByteArray command = m_line;
    m_line.clear();
    Received << command;
    if (OnCommand) OnCommand(command);
    if (!Script.contains(command)) continue;
    const QByteArray answer = command + Script.value(command);
    QTimer::singleShot(20, this, [this, answer] {
      if (End) End->Deliver(answer);
    });
  }
}

// The row of the test's kind.
const TLineKind LoopKind{
    "loop",
    [](const QString& text) { return text.startsWith(QLatin1String(LoopScheme)); },
    [](const QString&) { return true; },
    [](TLineAddress&) {},
    [](const TLineAddress& line) { return line.Text; },
    [](const TLineAddress& line, const QString&) {
      TPortIdentity identity;
      identity.Device = line.Text;
      return identity;
    },
    [](const TComAssignment&) { return QStringLiteral(": loopback pair"); },
    [](const TLineAddress&, QJsonObject& object) {
      object.insert(QStringLiteral("kind"), QStringLiteral("loop"));
    },
    []() -> std::unique_ptr<TLineTransport> { return std::make_unique<TLoopTransport>(); }};

// A host that shows nothing and answers as a person who ticked the modem found would.
class THost : public TSequencerHost {
 public:
  TFlashStation* Station = nullptr;
  QString Program;
  QStringList Log;
  QStringList Report;
  QStringList Boxes;
  std::array<bool, 5> Ticked{};

  void ShowLogLine(const QString& text) override { Log << text; }
  void ReadCommandLine() override { Station->TakeCommandLine(Program, false); }
  bool BoxTicked(int port) const override { return Ticked[static_cast<std::size_t>(port)]; }
  void TickPortBox(int port) override { Ticked[static_cast<std::size_t>(port)] = true; }
  QString RetryAdvice() const override { return {}; }
  void ShowPortChoice(const TPortChoice& choice) override { Report = ReportPortChoice(choice); }
  void ShowErrorBox(const QString&, const QString& text) override { Boxes << text; }
};

}  // namespace

class TestStation : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void detection_ends_with_the_modem_found_on_a_kind_only_the_table_knows();
  void stop_in_the_middle_of_a_wait_ends_the_run_once_as_stopped();

 private:
  // A station with its host, its detection run to its end on the loop modem.
  bool Detect(THost& host, TFlashStation& station, int& detectionsEnded);

  QTemporaryDir m_drive;
  std::unique_ptr<TLoopModem> m_modem;
};

void TestStation::initTestCase() {
  AddLineKind(LoopKind);
  QVERIFY(m_drive.isValid());
  qputenv("HTFLASH_DRIVE_C", QFile::encodeName(m_drive.path()));
  // No system bus to ask: the guard has nothing to keep away.
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/htflash-test-bus");
  qputenv("HTFLASH_COM1", "loop://modem");
  for (const char* none : {"HTFLASH_COM2", "HTFLASH_COM3", "HTFLASH_COM4"}) qputenv(none, "none");
}

void TestStation::init() {
  m_modem.reset();
  m_modem = std::make_unique<TLoopModem>(QStringLiteral("modem"));
  m_modem->Script.insert("AT\r", "\r\nOK\r\n");
  m_modem->Script.insert("ATI3\r", "\r\nStrato 56K V.90 loop\r\nOK\r\n");
}

bool TestStation::Detect(THost& host, TFlashStation& station, int& detectionsEnded) {
  host.Station = &station;
  host.Program = QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath(QStringLiteral("htflash"));
  QObject::connect(&station, &TFlashStation::DetectionEnded, [&] { ++detectionsEnded; });
  station.StartDetection();
  return QTest::qWaitFor([&] { return detectionsEnded > 0; }, 20000);
}

void TestStation::detection_ends_with_the_modem_found_on_a_kind_only_the_table_knows() {
  THost host;
  TFlashStation station(host);
  int detectionsEnded = 0;
  int ended = 0;
  QObject::connect(&station, &TFlashStation::Ended, [&] { ++ended; });

  QVERIFY2(Detect(host, station, detectionsEnded), qPrintable(host.Log.join('\n')));
  QTest::qWait(300);

  // The table parsed the port, described it and opened it; the host was only shown the run.
  QVERIFY2(host.Report.contains(
               QStringLiteral("htflash: COM1: loop://modem (HTFLASH_COM1): loopback pair")),
           qPrintable(host.Report.join('\n')));
  QCOMPARE(m_modem->Received, (QList<QByteArray>{"AT\r", "ATI3\r"}));
  QVERIFY(host.Log.contains(QStringLiteral("Device present on COM1.")));
  QCOMPARE(station.Modem().PortFlashable[1], std::uint8_t(1));
  QCOMPARE(station.Modem().ModemsFound, std::uint8_t(1));
  QVERIFY(host.Ticked[1]);
  QVERIFY(station.DetectionDone());
  QCOMPARE(detectionsEnded, 1);
  QCOMPARE(ended, 0);
  QVERIFY(!station.Timer.isActive());
  QVERIFY(!station.Link.Open());
}

void TestStation::stop_in_the_middle_of_a_wait_ends_the_run_once_as_stopped() {
  THost host;
  TFlashStation station(host);
  int detectionsEnded = 0;
  QVERIFY2(Detect(host, station, detectionsEnded), qPrintable(host.Log.join('\n')));

  // The modem says nothing to the country question; the run is stopped while the station
  // waits for its answer.
  QElapsedTimer sinceStop;
  m_modem->OnCommand = [&](const QByteArray& command) {
    if (command == "ATY14\r" && !sinceStop.isValid()) {
      sinceStop.start();
      station.Stop();
    }
  };
  QList<TFlashOutcome> ended;
  QObject::connect(&station, &TFlashStation::Ended,
                   [&](const TFlashOutcome& outcome) { ended << outcome; });
  station.BeginFlash();
  QVERIFY(QTest::qWaitFor([&] { return !ended.isEmpty(); }, 10000));
  QVERIFY2(sinceStop.elapsed() < 1000, qPrintable(QString::number(sinceStop.elapsed())));
  QTest::qWait(500);

  QCOMPARE(ended.size(), 1);
  QCOMPARE(ended.first().End, TFlashEnd::Stopped);
  QVERIFY(station.Stopped());
  // A country check cut short refuses no modem, and the boot loader is not entered.
  QVERIFY(host.Boxes.isEmpty());
  QVERIFY(!m_modem->Received.contains("ATGBOOT5\r"));
  // A stopped station takes no more steps.
  station.StartOver();
  QVERIFY(!station.Timer.isActive());
}

QTEST_GUILESS_MAIN(TestStation)
#include "tst_station.moc"
