#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>
#include <cerrno>
#include <chrono>
#include <thread>

#include "RawPty.h"
#include "StderrCapture.h"
#include "modem/AsciiProtocol.h"
#include "modem/LineStatus.h"
#include "modem/SerialErrors.h"
#include "modem/SerialLink.h"
#include "modem/SerialMatch.h"
#include "modem/TickClock.h"
#include "tests/serial/OpenAsUser.h"

using namespace std::chrono_literals;

namespace {

// The system's clock moved so that it reads `startAt` now: places the 31-bit counter near its
// wrap while it keeps running at the real pace.
// The waits count whole milliseconds of their counter and this test reads another clock of
// whole milliseconds: the two readings may differ by one.
constexpr qint64 CounterGrain = 1;

class TOffsetClock final : public TTickClock {
 public:
  explicit TOffsetClock(std::uint32_t startAt)
      : m_offset(startAt - SystemTickClock().Milliseconds()) {}
  std::uint32_t Milliseconds() const override {
    return (SystemTickClock().Milliseconds() + m_offset) & TickCounterMask;
  }

 private:
  std::uint32_t m_offset;
};

// A driver whose transmitter report is fixed: busy for ever (as some USB serial adapters'
// drivers report it), refused (nothing), or empty. The driver's queue is the device's own.
class TFixedTransmitter final : public TLineStatus {
 public:
  explicit TFixedTransmitter(std::optional<bool> busy) : m_busy(busy) {}
  std::optional<bool> TransmitterBusy(int) const override { return m_busy; }

 private:
  std::optional<bool> m_busy;
};

// A USB modem and its driver: the driver counts its queue as cdc_acm does, each write buffer
// in use as a whole 10,240 bytes however little it still holds, refuses the transmitter's
// report, and once its device is gone answers nothing (a hung-up tty's ioctls fail). The
// device is the test's end of the pseudo-terminal: what has reached that end and the device has
// not taken (Take), the driver holds.
class TUsbModemDriver final : public TLineStatus {
 public:
  static constexpr qint64 BufferSize = 10240;
  explicit TUsbModemDriver(const TRawPty& device) : m_device(device) {}
  qint64 DriverQueue(int) const override {
    if (m_gone) return -1;
    Arrive();
    return (m_held.size() + BufferSize - 1) / BufferSize * BufferSize;
  }
  std::optional<bool> TransmitterBusy(int) const override { return std::nullopt; }
  // The device takes up to `maximum` bytes; how many it took.
  qsizetype Take(qsizetype maximum) {
    Arrive();
    const qsizetype taken = std::min(maximum, m_held.size());
    m_held.remove(0, taken);
    return taken;
  }
  void Gone() { m_gone = true; }

 private:
  // Everything the link wrote so far (a read of an empty terminal waits for what is on its way).
  void Arrive() const {
    for (QByteArray more; !(more = m_device.Read(4096)).isEmpty();) m_held += more;
  }
  const TRawPty& m_device;
  mutable QByteArray m_held;
  bool m_gone = false;
};

// The time 115200 bit/s 8N1 needs for `bytes`.
qint64 LineMs(qint64 bytes) {
  return bytes * 10 * 1000 / 115200;
}

}  // namespace

class TestSerialLink : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void wait_finds_answers_by_the_matching_rule_data();
  void wait_finds_answers_by_the_matching_rule();
  void wait_takes_every_character_it_looks_at();
  void wait_of_36_ticks_without_answer_lasts_about_two_seconds();
  void answer_received_in_time_counts_though_the_program_looked_late();
  void wait_ms_zero_returns_at_once_and_500_waits_500();
  void waits_end_across_the_counter_wrap();
  void timeout_rule_counts_the_wrap_data();
  void timeout_rule_counts_the_wrap();
  void waits_return_at_once_when_terminating();
  void window_messages_run_during_waits();
  void events_are_held_back_during_a_wait_and_delivered_after();
  void carriage_return_trigger_fires_for_each_line();
  void closing_discards_what_was_received();
  void send_string_opens_the_port_and_sends_unchanged();
  void put_block_reaches_the_line_and_is_counted();
  void drained_is_reported_only_when_every_byte_has_gone();
  void upload_ends_whatever_the_transmitter_reports_data();
  void upload_ends_whatever_the_transmitter_reports();
  void discarded_output_never_reaches_the_line();
  void upload_on_a_driver_that_counts_whole_buffers_follows_the_device_data();
  void upload_on_a_driver_that_counts_whole_buffers_follows_the_device();
  void closing_lets_the_line_take_what_it_holds_data();
  void closing_lets_the_line_take_what_it_holds();
  void dead_line_is_reported_once_and_ends_the_sender();
  void wait_on_a_failed_line_ends_once_what_came_is_read();
  void second_start_of_the_sender_reports_and_leaves_the_first_running();
  void open_failures_give_their_reason_on_stderr_data();
  void open_failures_give_their_reason_on_stderr();
  void port_is_held_exclusively_while_open();
  void permission_message_names_the_dialout_group();

 private:
  void OpenLink();
  QByteArray Drain();

  std::unique_ptr<TRawPty> m_pty;
  std::unique_ptr<SerialLink> m_link;
};

void TestSerialLink::init() {
  m_pty = std::make_unique<TRawPty>();
  QVERIFY(m_pty->Valid());
  qputenv("HTFLASH_COM1", m_pty->SlaveName().toLocal8Bit());
  m_link = std::make_unique<SerialLink>();
}

void TestSerialLink::cleanup() {
  // A test's own driver reports end with it, also when the test failed half-way.
  if (m_link) m_link->SetLineStatus(nullptr);
  m_link.reset();
  m_pty.reset();
}

void TestSerialLink::OpenLink() {
  m_link->SetComNumber(1);
  m_link->SetOpen(true);
  QVERIFY(m_link->Open());
}

// Lets what the pseudo-terminal carries reach the link's receive buffer.
QByteArray TestSerialLink::Drain() {
  QTest::qWait(60);
  return m_pty->ReadAvailable();
}

void TestSerialLink::wait_finds_answers_by_the_matching_rule_data() {
  QTest::addColumn<QByteArray>("list");
  QTest::addColumn<QByteArray>("before");  // received before the wait starts
  QTest::addColumn<QByteArray>("during");  // arrives 40 ms into the wait
  QTest::addColumn<int>("ticks");
  QTest::addColumn<int>("expected");

  QTest::newRow("empty list") << QByteArray() << QByteArray("OK") << QByteArray() << 36 << 0;
  QTest::newRow("boot prompt in lower case")
      << QByteArray("OK^Boot>") << QByteArray() << QByteArray("AT\r\r\nboot>") << 36 << 2;
  QTest::newRow("answer received before the wait")
      << QByteArray("OK^Boot>") << QByteArray("AT\r\r\nOK\r\n") << QByteArray() << 36 << 1;
  QTest::newRow("corrupt in any case") << QByteArray("OK^Starting^Corrupt") << QByteArray()
                                       << QByteArray("\r\ncoRRUPT\r\n") << 36 << 3;
  QTest::newRow("first completed wins: Starting Modem Code")
      << QByteArray("OK^Starting^Corrupt") << QByteArray() << QByteArray("Starting Modem Code")
      << 36 << 2;
  QTest::newRow("two completed by one character: earlier in the list wins")
      << QByteArray("Modem Code^Code") << QByteArray() << QByteArray("Modem Code") << 36 << 1;
  QTest::newRow("two completed by one character: the tail stands first")
      << QByteArray("Code^Modem Code") << QByteArray() << QByteArray("Modem Code") << 36 << 1;
  QTest::newRow("trailing caret adds no answer")
      << QByteArray("Prog HEX^") << QByteArray() << QByteArray("\r\nProg HEX\r\n") << 36 << 1;
  QTest::newRow("only a caret waits out its time")
      << QByteArray("^") << QByteArray() << QByteArray("OK^") << 4 << 0;
  QTest::newRow("repeated opening: aab in aaab")
      << QByteArray("aab") << QByteArray() << QByteArray("aaab") << 12 << 1;
  QTest::newRow("repeated opening: country 001 after 0001")
      << QByteArray("001") << QByteArray() << QByteArray("ATY14\r\r\n0001\r\n") << 12 << 1;
  QTest::newRow("partial answer is no answer")
      << QByteArray("Program was successful^No RX data timeout") << QByteArray()
      << QByteArray("\r\nProgram was succ") << 4 << 0;
  QTest::newRow("127 answers taken, the 128th not")
      << (QByteArray("x^").repeated(127) + "OK") << QByteArray() << QByteArray("OK") << 4 << 0;
}

void TestSerialLink::wait_finds_answers_by_the_matching_rule() {
  QFETCH(QByteArray, list);
  QFETCH(QByteArray, before);
  QFETCH(QByteArray, during);
  QFETCH(int, ticks);
  QFETCH(int, expected);

  OpenLink();
  m_pty->Write(before);
  Drain();
  QCOMPARE(m_link->InBuffUsed(), before.size());
  QTimer modem;  // ends with the row, written or not
  modem.setSingleShot(true);
  connect(&modem, &QTimer::timeout, this, [&] { m_pty->Write(during); });
  modem.start(40ms);

  QElapsedTimer clock;
  clock.start();
  QCOMPARE(m_link->WaitForAnswer(list, ticks), expected);
  const qint64 elapsed = clock.elapsed();
  if (list.isEmpty()) {
    QVERIFY2(elapsed < 10, "an empty list returns at once");
    QCOMPARE(m_link->InBuffUsed(), before.size());  // and reads nothing
  } else if (expected == 0) {
    QVERIFY(elapsed >= ticks * 55 - 55);
  } else {
    QVERIFY2(elapsed < 1000, "an answer ends the wait when it completes");
  }
}

void TestSerialLink::wait_takes_every_character_it_looks_at() {
  OpenLink();
  m_pty->Write("xxOKyy");
  Drain();
  QCOMPARE(m_link->WaitForAnswer("OK", 36), 1);
  QCOMPARE(m_link->InBuffUsed(), 2);  // what follows the answer stays for the next wait
  // The "xx" before the answer was taken by the first wait.
  QCOMPARE(m_link->WaitForAnswer("xx", 2), 0);
  QCOMPARE(m_link->InBuffUsed(), 0);
  m_pty->Write("OK");
  QCOMPARE(m_link->WaitForAnswer("ZZ", 2), 0);
  QCOMPARE(m_link->WaitForAnswer("OK", 2), 0);  // the unmatched wait took the OK
}

void TestSerialLink::wait_of_36_ticks_without_answer_lasts_about_two_seconds() {
  OpenLink();
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(m_link->WaitForAnswer("OK^Boot>", 36), 0);
  const qint64 elapsed = clock.elapsed();
  // Never short of 36 ticks; above them only by what a loaded machine takes to wake the wait
  // (61 ms seen with the sanitizers and many tests side by side), less than a second tick.
  QVERIFY2(elapsed >= 1980 && elapsed <= 2100, qPrintable(QString::number(elapsed)));
}

// A loaded host holds the program past the wait's expiry while the modem answers in time:
// the answer is in the port when the program looks again, and it is the wait's answer, not
// a silent modem. Held twice: before the answer is read at all, and in the middle of it.
void TestSerialLink::answer_received_in_time_counts_though_the_program_looked_late() {
  OpenLink();
  QTimer::singleShot(40ms, this, [&] {
    m_pty->Write("\r\nOK\r\n");
    std::this_thread::sleep_for(400ms);  // past the 4 ticks' expiry, nothing read yet
  });
  QCOMPARE(m_link->WaitForAnswer("OK^ERROR", 4), 1);

  QTimer::singleShot(40ms, this, [&] { m_pty->Write("\r\nProg"); });
  QTimer::singleShot(60ms, this, [&] {
    m_pty->Write(" HEX\r\n");
    std::this_thread::sleep_for(400ms);
  });
  QCOMPARE(m_link->WaitForAnswer("ERROR^Prog HEX", 4), 2);
  QCOMPARE(m_link->InBuffUsed(), 2);  // what follows the answer stays for the next wait
}

void TestSerialLink::wait_ms_zero_returns_at_once_and_500_waits_500() {
  QElapsedTimer clock;
  clock.start();
  m_link->WaitMs(0);
  QVERIFY(clock.elapsed() < 5);
  clock.restart();
  m_link->WaitMs(500);
  const qint64 elapsed = clock.elapsed();
  QVERIFY2(elapsed >= 500 - CounterGrain && elapsed < 600, qPrintable(QString::number(elapsed)));
}

void TestSerialLink::waits_end_across_the_counter_wrap() {
  OpenLink();
  TOffsetClock nearWrap(TickCounterMask - 100);
  m_link->SetClock(&nearWrap);
  QElapsedTimer clock;
  clock.start();
  m_link->WaitMs(500);
  qint64 elapsed = clock.elapsed();
  QVERIFY2(elapsed >= 500 - CounterGrain && elapsed < 600, qPrintable(QString::number(elapsed)));

  TOffsetClock lastTicks(TickCounterMask - 60);
  m_link->SetClock(&lastTicks);
  clock.restart();
  QCOMPARE(m_link->WaitForAnswer("OK", 4), 0);
  elapsed = clock.elapsed();
  QVERIFY2(elapsed >= 4 * 55 && elapsed <= 6 * 55, qPrintable(QString::number(elapsed)));
  m_link->SetClock(nullptr);
}

void TestSerialLink::timeout_rule_counts_the_wrap_data() {
  QTest::addColumn<quint32>("start");
  QTest::addColumn<quint32>("timeout");
  QTest::addColumn<quint32>("now");
  QTest::addColumn<bool>("expired");
  QTest::newRow("at the limit") << 100u << 36u << 136u << false;
  QTest::newRow("past the limit") << 100u << 36u << 137u << true;
  QTest::newRow("wrapped, not yet") << 39045150u << 10u << 3u << false;
  QTest::newRow("wrapped, past") << 39045150u << 10u << 4u << true;
  QTest::newRow("long time-out cut to the range") << 5u << 0xFFFFFFFFu << 4u << false;
}

void TestSerialLink::timeout_rule_counts_the_wrap() {
  QFETCH(quint32, start);
  QFETCH(quint32, timeout);
  QFETCH(quint32, now);
  QFETCH(bool, expired);
  QCOMPARE(TimeoutExpired(start, std::min(timeout, TicksInCounter), now), expired);
}

void TestSerialLink::waits_return_at_once_when_terminating() {
  OpenLink();
  QTimer::singleShot(50ms, [this] { m_link->Stop(); });
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(m_link->WaitForAnswer("OK", 72), 0);
  QVERIFY(clock.elapsed() < 300);
  clock.restart();
  m_link->WaitMs(5000);
  QVERIFY(clock.elapsed() < 10);
}

void TestSerialLink::window_messages_run_during_waits() {
  OpenLink();
  int ran = 0;
  QTimer ticker;
  connect(&ticker, &QTimer::timeout, this, [&] { ++ran; });
  ticker.start(20ms);
  m_link->WaitMs(200);
  QVERIFY2(ran >= 5, qPrintable(QString::number(ran)));
  ran = 0;
  QCOMPARE(m_link->WaitForAnswer("OK", 4), 0);
  QVERIFY2(ran >= 5, qPrintable(QString::number(ran)));
}

void TestSerialLink::events_are_held_back_during_a_wait_and_delivered_after() {
  OpenLink();
  const std::uint16_t cr = m_link->AddTextTrigger("\r", false);
  bool waiting = false;
  int availDuringWait = 0;
  QList<int> avail;
  int crFired = 0;
  connect(m_link.get(), &SerialLink::TriggerAvail, this, [&](std::uint16_t count) {
    availDuringWait += waiting;
    avail << count;
  });
  connect(m_link.get(), &SerialLink::TriggerData, this, [&](std::uint16_t handle) {
    availDuringWait += waiting;
    crFired += handle == cr;
  });

  QTimer::singleShot(30ms, this, [&] { m_pty->Write("a\rOK\rb\r"); });
  waiting = true;
  QCOMPARE(m_link->WaitForAnswer("OK", 36), 1);
  waiting = false;
  QCOMPARE(availDuringWait, 0);
  QVERIFY(avail.isEmpty());
  QCOMPARE(crFired, 0);

  // What the wait took ("a\rOK") is gone; what it left is announced once the wait is over.
  // The trigger fired for every carriage return received, the one the wait took included.
  QTest::qWait(50);
  QCOMPARE(avail, QList<int>{3});
  QCOMPARE(crFired, 3);
  QCOMPARE(m_link->InBuffUsed(), 3);
}

void TestSerialLink::carriage_return_trigger_fires_for_each_line() {
  OpenLink();
  const std::uint16_t handle = m_link->AddTextTrigger("\r", false);
  QVERIFY(handle != 0);
  QByteArray echo;
  QStringList lines;
  // The upload's echo: the data handler reads what is announced, the trigger ends a line.
  connect(m_link.get(), &SerialLink::TriggerAvail, this, [&](std::uint16_t count) {
    for (int i = 0; i < count; ++i) echo += m_link->ReadChar();
  });
  connect(m_link.get(), &SerialLink::TriggerData, this, [&](std::uint16_t fired) {
    QCOMPARE(fired, handle);
    lines << QString::fromLatin1(echo);
    echo.clear();
  });
  m_pty->Write("line one\r");
  QTest::qWait(40);
  m_pty->Write("\nline two\r");
  QTRY_COMPARE(lines.size(), 2);
  QCOMPARE(lines, (QStringList{"line one\r", "\nline two\r"}));
  QCOMPARE(m_link->InBuffUsed(), 0);

  m_link->RemoveTextTrigger(handle);
  m_link->RemoveTextTrigger(handle);  // a second removal does nothing
  m_pty->Write("line three\r");
  QTest::qWait(60);
  QCOMPARE(lines.size(), 2);
}

void TestSerialLink::closing_discards_what_was_received() {
  OpenLink();
  m_pty->Write("OK");
  Drain();
  QCOMPARE(m_link->InBuffUsed(), 2);
  m_link->SetOpen(false);
  m_link->SetOpen(false);  // closing a closed port changes nothing
  QVERIFY(!m_link->Open());
  QCOMPARE(m_link->InBuffUsed(), 0);
  // What the modem sent while the port was closed is not seen after reopening.
  m_pty->Write("stale OK");
  QTest::qWait(20);
  OpenLink();
  QCOMPARE(m_link->WaitForAnswer("OK", 2), 0);
}

void TestSerialLink::send_string_opens_the_port_and_sends_unchanged() {
  QVERIFY(!m_link->Open());
  m_link->SendString("AT&F1S0=0&W&F2S0=0&W1YZ\r");
  QVERIFY(m_link->Open());
  m_link->SendString(QByteArray("\x00\xff\n", 3));
  const QByteArray expected("AT&F1S0=0&W&F2S0=0&W1YZ\r\x00\xff\n", 27);
  QByteArray line;
  QTRY_VERIFY((line += m_pty->ReadAvailable()).size() >= expected.size());
  QCOMPARE(line, expected);
}

void TestSerialLink::put_block_reaches_the_line_and_is_counted() {
  QVERIFY_THROWS_EXCEPTION(ESerialError, m_link->PutBlock("closed"));
  OpenLink();
  QByteArray block(8191, 'x');
  for (int i = 0; i < block.size(); ++i) block[i] = static_cast<char>('0' + i % 43);
  qint64 written = 0;
  connect(m_link.get(), &SerialLink::BytesWritten, this, [&](qint64 n) { written += n; });
  m_link->PutBlock(block);
  QVERIFY(m_link->OutBuffUsed() > 0);
  // A second block does not fit beside the first.
  QVERIFY_THROWS_EXCEPTION(ESerialError, m_link->PutBlock(QByteArray(2, 'y')));
  QByteArray line;
  QTRY_VERIFY((line += m_pty->ReadAvailable()).size() == block.size());
  QCOMPARE(line, block);
  // The port reports a write once the device is ready for the next one.
  QTRY_COMPARE(written, block.size());
  QCOMPARE(m_link->OutBuffUsed(), 0);
}

// A block handed over from the report that the previous one has gone: the link reports the
// output drained only when the second block has gone too, however it learns of it.
void TestSerialLink::drained_is_reported_only_when_every_byte_has_gone() {
  OpenLink();
  const QByteArray first(3000, 'a');
  const QByteArray second(3000, 'b');
  bool secondPut = false;
  QList<qint64> usedWhenDrained;
  connect(m_link.get(), &SerialLink::BytesWritten, this, [&] {
    if (secondPut || m_link->OutBuffUsed() != 0) return;
    secondPut = true;
    m_link->PutBlock(second);
  });
  connect(m_link.get(), &SerialLink::Drained, this,
          [&] { usedWhenDrained << m_link->OutBuffUsed(); });
  m_link->PutBlock(first);
  QByteArray line;
  QTRY_VERIFY((line += m_pty->ReadAvailable()).size() == first.size() + second.size());
  QCOMPARE(line, first + second);
  QTRY_COMPARE(usedWhenDrained, QList<qint64>{0});
  QVERIFY(m_link->OutputDrained());
}

void TestSerialLink::upload_ends_whatever_the_transmitter_reports_data() {
  QTest::addColumn<int>("report");  // 1 busy, 0 empty, -1 refused
  QTest::addColumn<qint64>("earliestMs");
  const qint64 blockLineMs = LineMs(TAsciiProtocol::BlockLength);
  QTest::newRow("always busy: believed for the line time of what was handed over")
      << 1 << blockLineMs;
  QTest::newRow("driver refuses the request") << -1 << qint64(0);
  QTest::newRow("transmitter reports empty") << 0 << qint64(0);
}

// The end of an upload never waits for a report the driver does not give: once the port and
// the driver hold nothing, a transmitter that says busy is believed only for as long as the
// line can need, never up to the transfer's time-out.
void TestSerialLink::upload_ends_whatever_the_transmitter_reports() {
  QFETCH(int, report);
  QFETCH(qint64, earliestMs);
  const TFixedTransmitter transmitter(report < 0 ? std::nullopt : std::optional<bool>(report == 1));
  m_link->SetLineStatus(&transmitter);
  OpenLink();
  QTemporaryFile file;
  QVERIFY(file.open());
  QByteArray text(TAsciiProtocol::BlockLength, 'h');
  file.write(text);
  file.close();
  TAsciiProtocol sender(*m_link);
  QList<std::int32_t> events;  // error codes, ends as 1000 + code
  connect(&sender, &TAsciiProtocol::ProtocolError, this, [&](std::int32_t e) { events << e; });
  connect(&sender, &TAsciiProtocol::ProtocolFinish, this,
          [&](std::int32_t e) { events << 1000 + e; });
  QByteArray line;
  QTimer reader;
  connect(&reader, &QTimer::timeout, this, [&] { line += m_pty->ReadAvailable(); });
  reader.start(5);
  QElapsedTimer clock;
  clock.start();
  sender.SetFileMask(file.fileName());
  sender.StartTransmit();
  QTRY_VERIFY_WITH_TIMEOUT(!events.isEmpty(), 10000);
  const qint64 endMs = clock.elapsed();
  QCOMPARE(events, QList<std::int32_t>{1000});
  QTRY_COMPARE(line.size(), text.size());
  QCOMPARE(line, text);
  QVERIFY2(endMs >= earliestMs, qPrintable(QString::number(endMs)));
  m_link->SetLineStatus(nullptr);
}

// What a failed transfer leaves in the port is dropped, not sent later and not counted as
// gone; the next command follows what the line had already taken.
void TestSerialLink::discarded_output_never_reaches_the_line() {
  OpenLink();
  qint64 written = 0;
  connect(m_link.get(), &SerialLink::BytesWritten, this, [&](qint64 n) { written += n; });
  QByteArray taken;
  for (int i = 0; i < 25 && m_link->OutBuffUsed() == 0; ++i) {
    const QByteArray block(4000, static_cast<char>('a' + i));
    m_link->PutBlock(block);
    taken += block;
    QTest::qWait(20);
  }
  const qint64 held = m_link->OutBuffUsed();
  QVERIFY(held > 0);
  taken.chop(held);
  TStderrCapture capture;
  QCOMPARE(m_link->DiscardOutput(), held);
  QVERIFY2(capture.Text().contains(QStringLiteral("%1 bytes not yet sent").arg(held)),
           qPrintable(capture.Text()));
  QCOMPARE(m_link->OutBuffUsed(), 0);
  m_link->SendString("ATGM\r");
  QByteArray line;
  QTRY_VERIFY((line += m_pty->ReadAvailable()).endsWith("ATGM\r"));
  // (A pseudo-terminal drops with them what it held itself; a UART's queue is the port's.)
  QVERIFY(taken.startsWith(line.chopped(5)));
  QTRY_COMPARE(written, taken.size() + 5);
}

void TestSerialLink::upload_on_a_driver_that_counts_whole_buffers_follows_the_device_data() {
  QTest::addColumn<bool>("pulled");
  QTest::newRow("the device takes every byte: the upload ends once it has") << false;
  QTest::newRow("the device is pulled in the middle: what it took counts, no more") << true;
}

// A USB modem's driver (cdc_acm) counts what it holds in whole write buffers and has no
// transmitter report. What counts as sent is what the device took: the count never goes
// backwards when a block is handed over, never runs ahead of the device, and the upload ends
// as soon as the device has taken the last byte. Once the device is gone, its driver's silence
// (and its empty queue) makes nothing more count as sent.
void TestSerialLink::upload_on_a_driver_that_counts_whole_buffers_follows_the_device() {
  QFETCH(bool, pulled);
  TUsbModemDriver driver(*m_pty);
  m_link->SetLineStatus(&driver);
  OpenLink();
  QTemporaryFile file;
  QVERIFY(file.open());
  const QByteArray text = QByteArray(3 * TAsciiProtocol::BlockLength + 100, 'h');
  file.write(text);
  file.close();
  TAsciiProtocol sender(*m_link);

  // The device takes 1,024 bytes every 10 ms, a little faster than the line's rate.
  qint64 took = 0;
  QTimer device;
  connect(&device, &QTimer::timeout, this, [&] {
    took += driver.Take(1024);
    // Pulled with part of the second block taken, the rest in the driver's buffer.
    if (pulled && took > TAsciiProtocol::BlockLength + 2048) {
      device.stop();
      driver.Gone();
      m_pty->Hangup();
    }
  });
  qint64 lastSent = 0;
  int backwards = 0;
  int ahead = 0;
  const auto look = [&] {
    const qint64 sent = sender.BytesTransmitted();
    if (sent < lastSent) ++backwards;
    if (sent > took) ++ahead;
    lastSent = std::max(lastSent, sent);
  };
  connect(&sender, &TAsciiProtocol::ProtocolStatus, this, look);
  connect(m_link.get(), &SerialLink::BytesWritten, this, look);
  // As often as a window's progress bar could ask.
  QTimer sampler;
  connect(&sampler, &QTimer::timeout, this, look);
  sampler.start(1);
  QList<std::int32_t> ends;
  qint64 tookAtEnd = -1;
  connect(&sender, &TAsciiProtocol::ProtocolFinish, this, [&](std::int32_t code) {
    ends << code;
    tookAtEnd = took;
  });
  device.start(10);
  sender.SetFileMask(file.fileName());
  sender.StartTransmit();
  QTRY_VERIFY_WITH_TIMEOUT(!ends.isEmpty(), 20000);
  look();
  qInfo("%lld bytes counted as sent, %lld taken by the device", sender.BytesTransmitted(), took);
  QCOMPARE(backwards, 0);
  QCOMPARE(ahead, 0);
  QVERIFY(sender.BytesTransmitted() <= took);
  if (pulled) {
    QCOMPARE(ends, QList<std::int32_t>{TAsciiProtocol::ecLineFailed});
  } else {
    QCOMPARE(ends, QList<std::int32_t>{0});
    QCOMPARE(tookAtEnd, qint64(text.size()));
    QCOMPARE(sender.BytesTransmitted(), qint64(text.size()));
  }
  m_link->SetLineStatus(nullptr);
}

void TestSerialLink::closing_lets_the_line_take_what_it_holds_data() {
  QTest::addColumn<int>("resumeMs");  // -1: the far end never reads again
  QTest::newRow("far end reads again after 1.5 s: the last command arrives whole") << 1500;
  QTest::newRow("far end never reads again: the rest is dropped, and said") << -1;
}

// Closing right after a command, while the far end holds the line: the window stays alive
// while the line drains, for at most the line time of what the port holds and two seconds.
void TestSerialLink::closing_lets_the_line_take_what_it_holds() {
  QFETCH(int, resumeMs);
  OpenLink();
  // The far end reads nothing: the pseudo-terminal fills up, then the port holds the rest.
  QByteArray sent;
  for (int i = 0; i < 25 && m_link->OutBuffUsed() == 0; ++i) {
    const QByteArray block(4000, static_cast<char>('a' + i));
    m_link->PutBlock(block);
    sent += block;
    QTest::qWait(20);
  }
  QVERIFY(m_link->OutBuffUsed() > 0);
  const QByteArray rewrite = "AT&F1S0=0&W&F2S0=0&W1YZ\r";
  m_link->SendString(rewrite);
  sent += rewrite;
  const qint64 held = m_link->OutBuffUsed();

  QByteArray line;
  QTimer reader;
  connect(&reader, &QTimer::timeout, this, [&] { line += m_pty->ReadAvailable(); });
  if (resumeMs >= 0) QTimer::singleShot(resumeMs, &reader, [&reader] { reader.start(5); });
  TStderrCapture capture;
  QElapsedTimer clock;
  clock.start();
  m_link->SetOpen(false);
  const qint64 closeMs = clock.elapsed();
  const QString diagnostics = capture.Text();
  QVERIFY(!m_link->Open());

  if (resumeMs >= 0) {
    QTRY_COMPARE((line += m_pty->ReadAvailable()).size(), sent.size());
    QCOMPARE(line, sent);
    QVERIFY2(!diagnostics.contains("dropped"), qPrintable(diagnostics));
  } else {
    const qint64 boundMs = LineMs(held + 16) + 2000;
    QVERIFY2(closeMs >= boundMs - 50 && closeMs < boundMs + 1000,
             qPrintable(QStringLiteral("%1 ms, bound %2 ms").arg(closeMs).arg(boundMs)));
    QVERIFY2(diagnostics.contains(QStringLiteral("dropped %1 bytes").arg(held)),
             qPrintable(diagnostics));
    QVERIFY(!(line + m_pty->ReadAvailable()).contains(rewrite));
  }
}

void TestSerialLink::dead_line_is_reported_once_and_ends_the_sender() {
  OpenLink();
  QSignalSpy errors(m_link.get(), &SerialLink::LineError);
  TStderrCapture capture;
  m_pty->Hangup();
  m_link->SendString("ATGM\r");
  QTRY_COMPARE(errors.size(), 1);
  QTest::qWait(50);
  QCOMPARE(errors.size(), 1);
  QVERIFY(capture.Text().contains("the line failed"));
  // The link stays open until its owner closes it; commands go nowhere, blocks are refused.
  QVERIFY(m_link->Open());
  m_link->SendString("ATGM\r");
  QCOMPARE(m_link->WaitForAnswer("OK", 2), 0);
  QVERIFY_THROWS_EXCEPTION(ESerialError, m_link->PutBlock("x"));
  m_link->SetOpen(false);
  QVERIFY(!m_link->Open());
}

// A modem pulled after its last words: the answer it gave still counts, but once the line is
// known gone no wait sits out a time meant for a silent modem.
void TestSerialLink::wait_on_a_failed_line_ends_once_what_came_is_read() {
  OpenLink();
  QSignalSpy errors(m_link.get(), &SerialLink::LineError);
  m_link->SendString("ATGM\r");
  m_pty->Write("ATGM\r\r\nStarting\r\n");
  QTest::qWait(50);
  TStderrCapture capture;
  m_pty->Hangup();
  QTRY_COMPARE(errors.size(), 1);
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(m_link->WaitForAnswer("OK^Starting^Corrupt", 72), 2);
  QCOMPARE(m_link->WaitForAnswer("OK^Starting^Corrupt", 72), 0);
  // A wait of 72 ticks is four seconds; a loaded machine's slowness is no fault.
  QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

void TestSerialLink::second_start_of_the_sender_reports_and_leaves_the_first_running() {
  OpenLink();
  QTemporaryFile file;
  QVERIFY(file.open());
  const QByteArray text(3 * TAsciiProtocol::BlockLength, 'h');
  file.write(text);
  file.close();
  TAsciiProtocol sender(*m_link);
  QList<std::int32_t> events;  // error codes, ends as 1000 + code
  connect(&sender, &TAsciiProtocol::ProtocolError, this, [&](std::int32_t e) { events << e; });
  connect(&sender, &TAsciiProtocol::ProtocolFinish, this,
          [&](std::int32_t e) { events << 1000 + e; });
  sender.SetFileMask(file.fileName());
  sender.StartTransmit();
  QVERIFY(sender.InProgress());
  // The modem end reads nothing yet, so the first transfer is still running.
  sender.StartTransmit();
  QCOMPARE(events, QList<std::int32_t>{TAsciiProtocol::ecTransferRunning});
  QTRY_COMPARE(events.size(), 2);
  QCOMPARE(events[1], 1000 + TAsciiProtocol::ecTransferRunning);
  QVERIFY(sender.InProgress());

  QByteArray line;
  QTRY_VERIFY_WITH_TIMEOUT((line += m_pty->ReadAvailable()).size() == text.size(), 10000);
  QCOMPARE(line, text);
  QTRY_COMPARE(events.size(), 3);
  QCOMPARE(events[2], 1000);
  QVERIFY(!sender.InProgress());
}

void TestSerialLink::open_failures_give_their_reason_on_stderr_data() {
  QTest::addColumn<QString>("situation");
  QTest::addColumn<QString>("reason");
  QTest::newRow("device does not exist") << "missing"
                                         << "No such file or directory";
  // A node whose hardware has gone answers an open with an input/output error; for the user
  // the device is simply not there.
  QTest::newRow("node whose device has gone") << "gone"
                                              << "The device is not there: plug";
  QTest::newRow("port held by another link") << "busy"
                                             << "in use by another program";
  QTest::newRow("no permission for the device") << "permission"
                                                << "dialout";
}

void TestSerialLink::open_failures_give_their_reason_on_stderr() {
  QFETCH(QString, situation);
  QFETCH(QString, reason);
  std::unique_ptr<SerialLink> holder;
  // A pseudo-terminal whose slave stays locked: opening the slave fails with EIO.
  struct TLockedPty {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ~TLockedPty() {
      if (master >= 0) ::close(master);
    }
  } locked;
  if (situation == "missing") {
    qputenv("HTFLASH_COM1", "/dev/ht-no-such-port");
  } else if (situation == "gone") {
    QVERIFY(locked.master >= 0);
    qputenv("HTFLASH_COM1", ::ptsname(locked.master));
  } else if (situation == "busy") {
    holder = std::make_unique<SerialLink>();
    holder->SetOpen(true);
  } else if (::geteuid() == 0) {
    // Root opens everything: the attempt is made by a child that runs as nobody.
    const TChildResult child = OpenAsNobody(m_pty->SlaveName(), true);
    QVERIFY2(child.exitCode == LinkRefused, qPrintable(child.standardError));
    QVERIFY2(
        child.standardError.contains("Permission denied") && child.standardError.contains(reason),
        qPrintable(child.standardError));
    return;
  } else {
    QCOMPARE(::chmod(qPrintable(m_pty->SlaveName()), 0), 0);
  }
  TStderrCapture capture;
  QVERIFY_THROWS_EXCEPTION(ESerialError, m_link->SetOpen(true));
  const QString text = capture.Text();
  QVERIFY(!m_link->Open());
  QVERIFY2(text.contains(reason) && text.contains("COM1"), qPrintable(text));
  // The throw also comes out of the send that opens the port on demand.
  QVERIFY_THROWS_EXCEPTION(ESerialError, m_link->SendString("AT\r"));
}

void TestSerialLink::port_is_held_exclusively_while_open() {
  OpenLink();
  // Another program's plain open fails while the link holds the port, and works after.
  if (::geteuid() == 0) {
    QCOMPARE(::chmod(qPrintable(m_pty->SlaveName()), 0666), 0);
    QCOMPARE(OpenAsNobody(m_pty->SlaveName(), false).exitCode, EBUSY);
    m_link->SetOpen(false);
    QCOMPARE(OpenAsNobody(m_pty->SlaveName(), false).exitCode, 0);
  } else {
    QCOMPARE(::open(qPrintable(m_pty->SlaveName()), O_RDWR | O_NOCTTY), -1);
    QCOMPARE(errno, EBUSY);
    m_link->SetOpen(false);
    const int fd = ::open(qPrintable(m_pty->SlaveName()), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    ::close(fd);
  }
  // A second link reaching the same device through another name is refused as well.
  OpenLink();
  const QString alias = QDir::temp().filePath(QStringLiteral("ht-serial-alias-%1").arg(getpid()));
  QFile::remove(alias);
  QVERIFY(QFile::link(m_pty->SlaveName(), alias));
  qputenv("HTFLASH_COM2", alias.toLocal8Bit());
  SerialLink second;
  second.SetComNumber(2);
  TStderrCapture capture;
  QVERIFY_THROWS_EXCEPTION(ESerialError, second.SetOpen(true));
  QFile::remove(alias);
  QVERIFY(capture.Text().contains("in use by another program"));
}

void TestSerialLink::permission_message_names_the_dialout_group() {
  const TLineAddress line = ParseLine("/dev/ttyUSB0", "COM3");
  const QString text =
      OpenFailureMessage(line, TOpenFailure::PermissionDenied, "Permission denied");
  QVERIFY(text.startsWith("COM3 (/dev/ttyUSB0)"));
  QVERIFY(text.contains("Permission denied"));
  QVERIFY(text.contains("dialout"));
  QCOMPARE(OpenFailureSummary(line, TOpenFailure::Busy),
           QString("COM3 (/dev/ttyUSB0) is in use by another program."));
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The children of the permission and exclusivity tests come back here as nobody.
  if (const auto status = RunOpenChild()) return *status;
  TestSerialLink test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_serial_link.moc"
