// The network line against servers that misbehave as ser2net never does: a server in this
// process that greets with bytes of its own, answers late or not at all.

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "FakeComPortServer.h"
#include "StderrCapture.h"
#include "modem/RemoteAddress.h"
#include "modem/RemoteTransport.h"
#include "modem/SerialLink.h"
#include "services/FlashRecordStore.h"

using namespace std::chrono_literals;

namespace {

constexpr std::int32_t Baud = 115200;

// Counts how often `pattern` stands in `bytes`.
qsizetype Occurrences(const QByteArray& bytes, const QByteArray& pattern) {
  qsizetype count = 0;
  for (qsizetype at = bytes.indexOf(pattern); at >= 0; at = bytes.indexOf(pattern, at + 1)) ++count;
  return count;
}

// A server that takes the connection and never answers.
TFakeComPortServer::TScript SilentServer() {
  TFakeComPortServer::TScript script;
  script.answer = false;
  return script;
}

// The server's port as COM1, read as the link reads a port where it enters.
TLineAddress Com1(const QString& address) {
  return ParseLine(address, QStringLiteral("COM1"));
}

TFlashRecord SomeRecord() {
  TFlashRecord record;
  record.Country = "004";
  record.CountryChecked = QDateTime::currentDateTimeUtc();
  record.Ati3Response = "Strato 56K";
  record.BootLoaderAnswer = "STB-2.10";
  return record;
}

}  // namespace

class TestRemoteLine : public QObject {
  Q_OBJECT

 private slots:
  void offers_repeated_without_end_are_answered_once();
  void server_that_reads_nothing_fails_the_line_before_memory_fills();
  void settings_confirmed_behind_unread_line_bytes_open_the_line_at_once();
  void window_stays_alive_while_a_silent_server_is_waited_for_data();
  void window_stays_alive_while_a_silent_server_is_waited_for();
  void stop_ends_the_opening_at_once();
  void record_written_after_the_opening_is_found_again_data();
  void record_written_after_the_opening_is_found_again();
};

// A server that offers an option again and again (and reads nothing meanwhile) is refused
// once per option: what waits to be written to it does not grow with what it sends.
void TestRemoteLine::offers_repeated_without_end_are_answered_once() {
  constexpr int Repeats = 50'000;
  const QByteArray echoOffered = QByteArray("\xff\xfb\x01").repeated(Repeats);
  const QByteArray locationAsked = QByteArray("\xff\xfd\x17").repeated(Repeats);
  TFakeComPortServer server({.greeting = echoOffered + locationAsked});
  TRemoteTransport line(TRemoteAddress::TKind::Rfc2217);
  QVERIFY_THROWS_NO_EXCEPTION(line.Open(Com1(server.Address()), Baud, {}));
  // What this side wrote has reached the server.
  QTest::qWait(200);
  const QByteArray sent = server.Received();
  QCOMPARE(Occurrences(sent, QByteArray("\xff\xfe\x01")), qsizetype(1));  // DONT ECHO
  QCOMPARE(Occurrences(sent, QByteArray("\xff\xfc\x17")), qsizetype(1));  // WONT SEND-LOCATION
  line.Close(false);
}

// A server that toggles an option without end, each toggle answered as telnet requires, and
// reads nothing meanwhile: once 64 KiB wait to be written to it beyond what the network holds,
// the line fails, long before the settings' bound.
void TestRemoteLine::server_that_reads_nothing_fails_the_line_before_memory_fills() {
  TFakeComPortServer::TScript script = SilentServer();
  script.greeting = QByteArrayLiteral("\xff\xfb\x00\xff\xfc\x00").repeated(1'500'000);
  TFakeComPortServer server(script);
  TRemoteTransport line(TRemoteAddress::TKind::Rfc2217);
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  QVERIFY_THROWS_EXCEPTION(ESerialError, line.Open(Com1(server.Address()), Baud, {}));
  const qint64 elapsed = clock.elapsed();
  const QString errors = capture.Text();
  QVERIFY2(errors.contains(QStringLiteral("cannot open: the server has read nothing of the last "
                                          "64 KiB sent to it")),
           qPrintable(errors));
  QVERIFY2(elapsed < 2000, qPrintable(QString::number(elapsed)));
}

// Line bytes that came before the server confirmed the settings neither hold its answers back
// nor survive the opening: the line starts empty.
void TestRemoteLine::settings_confirmed_behind_unread_line_bytes_open_the_line_at_once() {
  TFakeComPortServer server({.greeting = QByteArray(64 * 1024, 'x')});
  TRemoteTransport line(TRemoteAddress::TKind::Rfc2217);
  QElapsedTimer clock;
  clock.start();
  QVERIFY_THROWS_NO_EXCEPTION(line.Open(Com1(server.Address()), Baud, {}));
  QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
  QVERIFY(line.IsOpen());
  QTest::qWait(50);
  QCOMPARE(line.BytesAvailable(), qint64(0));
  line.Close(false);
}

void TestRemoteLine::window_stays_alive_while_a_silent_server_is_waited_for_data() {
  QTest::addColumn<QString>("host");
  QTest::newRow("address") << QStringLiteral("127.0.0.1");
  QTest::newRow("host name, looked up within the connection's bound")
      << QStringLiteral("localhost");
}

// A server that takes the connection and never answers: the opening waits out the settings'
// bound in the event loop (timers fire all the while), then refuses the port with the reason.
void TestRemoteLine::window_stays_alive_while_a_silent_server_is_waited_for() {
  QFETCH(QString, host);
  TFakeComPortServer server(SilentServer());
  int ticks = 0;
  QTimer window;
  connect(&window, &QTimer::timeout, this, [&] { ++ticks; });
  window.start(20ms);
  TRemoteTransport line(TRemoteAddress::TKind::Rfc2217);
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  QVERIFY_THROWS_EXCEPTION(ESerialError, line.Open(Com1(server.Address(host)), Baud, {}));
  const qint64 elapsed = clock.elapsed();
  const QString errors = capture.Text();
  QVERIFY2(elapsed >= 2000 && elapsed < 4000, qPrintable(QString::number(elapsed)));
  // A tick every 20 ms, give or take a loaded machine's delays.
  QVERIFY2(ticks >= elapsed / 20 / 2, qPrintable(QString::number(ticks)));
  QVERIFY2(errors.contains(QStringLiteral("COM1 (%1): cannot open: the server did not confirm "
                                          "the line speed within 2 s.")
                               .arg(server.Address(host))),
           qPrintable(errors));
  QVERIFY(!line.IsOpen());
}

// A stop of the link while its line opens to a silent server ends the opening at once; the
// stop of another link (another port's run) ends nothing of it.
void TestRemoteLine::stop_ends_the_opening_at_once() {
  TFakeComPortServer server(SilentServer());
  SerialLink link;
  link.SetPorts({Com1(server.Address())});
  link.SetComNumber(1);
  SerialLink other;
  QTimer::singleShot(50ms, this, [&] { other.Stop(); });
  QTimer::singleShot(200ms, this, [&] { link.Stop(); });
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  QVERIFY_THROWS_EXCEPTION(ESerialError, link.SetOpen(true));
  const qint64 elapsed = clock.elapsed();
  QVERIFY2(elapsed >= 200 && elapsed < 600, qPrintable(QString::number(elapsed)));
  const QString errors = capture.Text();
  QVERIFY2(errors.contains(QStringLiteral("the program is stopping")), qPrintable(errors));
}

void TestRemoteLine::record_written_after_the_opening_is_found_again_data() {
  QTest::addColumn<int>("delayMs");
  QTest::addColumn<bool>("named");
  QTest::newRow("signature after the settings: waited for") << 300 << true;
  QTest::newRow("signature past its bound: the port is known without it") << 1500 << false;
}

// The record of a flash on a remote port names the port by its address and the server's
// signature. The signature may come well after the settings; the port's identity is settled
// when the opening completes, so a record written then is found again once it has come.
void TestRemoteLine::record_written_after_the_opening_is_found_again() {
  QFETCH(int, delayMs);
  QFETCH(bool, named);
  TFakeComPortServer::TScript late;
  late.signatureDelayMs = delayMs;
  TFakeComPortServer server(late);
  const QString address = server.Address();
  TRemoteTransport line(TRemoteAddress::TKind::Rfc2217);
  QVERIFY_THROWS_NO_EXCEPTION(line.Open(Com1(address), Baud, {}));
  QTemporaryDir directory;
  TFlashRecordStore records(directory.path(), [&](int) { return Com1(address); });
  records.Write(1, SomeRecord());
  // The signature has come by now, whenever it was due.
  QTest::qWait(delayMs + 500);
  QVERIFY(records.Find(1).has_value());
  QCOMPARE(RemoteServerSignature(address), named ? QStringLiteral("fake rack, slot 3") : QString());
  line.Close(false);
}

QTEST_GUILESS_MAIN(TestRemoteLine)
#include "tst_remote_line.moc"
