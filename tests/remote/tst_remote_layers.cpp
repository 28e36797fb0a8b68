// The network line's layers, each alone: the telnet codec with byte streams, COM-port control
// with the server's answers and the clock given, and the pacing with the clock given.

#include <QtTest>

#include "modem/ComPortControl.h"
#include "modem/LinePacing.h"
#include "modem/TelnetCodec.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// With 8 data bits, no parity and 1 stop bit a byte takes 10 bits on the line, so this is 11,520
// bytes/s, the rate behind the byte counts and times below. As the four bytes of a speed request
// it is 00 01 C2 00.
constexpr std::int32_t Baud = 115200;
constexpr quint8 Binary = 0;
constexpr quint8 SuppressGoAhead = 3;

// What a server sends for a subnegotiation of the COM port option.
QByteArray Answer(quint8 command, const QByteArray& value) {
  // A server answers command n as n + 100, so the answer to command 1 carries 101. The value goes
  // in as it is, without doubling 0xFF, so callers must pass values free of that byte.
  return QByteArray("\xff\xfa\x2c") + char(command + 100) + value + "\xff\xf0";
}

// The codec with the options a COM port line wants, its opening requests taken.
TTelnetCodec StartedCodec() {
  // The first list is what this side offers to do, the second what it asks of the server. Option
  // 44, the COM port option, is only in the first.
  TTelnetCodec codec({Binary, SuppressGoAhead, 44}, {Binary, SuppressGoAhead});
  // Without this call the codec would have no requests pending, and the server's agreement would
  // look like a new offer that needs a reply.
  codec.Start();
  return codec;
}

}  // namespace

// The codec is tested first, then COM-port control, which is built on a TLinePacing and passes on
// to it what the server's answers reveal, then the pacing alone. Times are arguments, so no case
// sleeps and a bound can be tested to the millisecond.
class TestRemoteLayers : public QObject {
  Q_OBJECT

 private slots:
  void codec_reads_the_servers_stream_data();
  void codec_reads_the_servers_stream();
  void codec_doubles_0xff_in_data_and_subnegotiations();
  void codec_asks_each_wanted_option_once();
  void settings_open_the_line_only_when_each_is_confirmed_data();
  void settings_open_the_line_only_when_each_is_confirmed();
  void signature_is_settled_when_the_opening_completes();
  void server_answers_tell_the_pacing_what_left_its_line();
  void pacing_lets_a_quarter_second_of_line_time_ahead();
};

void TestRemoteLayers::codec_reads_the_servers_stream_data() {
  QTest::addColumn<QByteArrayList>("pieces");  // as the socket delivered them
  QTest::addColumn<QByteArray>("data");
  QTest::addColumn<QByteArrayList>("subnegotiations");
  QTest::addColumn<QByteArray>("replies");
  // What the codec hands over is the content between the IAC SB and IAC SE marks: option 44, then
  // 0x64, which is 100 and so the answer to command 0, then the text.
  const QByteArray body = QByteArray("\x2c\x64") + "rack";
  QTest::newRow("plain bytes pass")
      << QByteArrayList{"AT\r\n"} << QByteArray("AT\r\n") << QByteArrayList{} << QByteArray();
  // (\377 is 0xFF, \361 no operation, \371 go-ahead.)
  QTest::newRow("0xFF doubled is one 0xFF")
      << QByteArrayList{"a\377\377b"} << QByteArray("a\377b") << QByteArrayList{} << QByteArray();
  // A 0xFF that ends a read cannot be judged until the next byte comes, so the codec must remember
  // it between calls. The bytes are octal because a hex escape would take the "b" behind it as
  // another digit.
  QTest::newRow("0xFF doubled across two reads")
      << QByteArrayList{"a\377", "\377b"} << QByteArray("a\377b") << QByteArrayList{}
      << QByteArray();
  QTest::newRow("no operation and go-ahead leave nothing")
      << QByteArrayList{"a\377\361b\377\371c"} << QByteArray("abc") << QByteArrayList{}
      << QByteArray();
  // The cuts fall after the option byte and between IAC and SE, so both the collected body and the
  // pending 0xFF must survive from one call to the next.
  QTest::newRow("subnegotiation between data, split across reads")
      << QByteArrayList{"x\xff\xfa\x2c", "\x64rack\xff", "\xf0y"} << QByteArray("xy")
      << QByteArrayList{body} << QByteArray();
  // Bytes are taken in pairs from the left: FF FF is one data byte, then FF F0 ends the
  // subnegotiation.
  QTest::newRow("0xFF doubled inside a subnegotiation")
      << QByteArrayList{"\xff\xfa\x2c\x64\xff\xff\xff\xf0"} << QByteArray()
      << QByteArrayList{QByteArray("\x2c\x64\xff")} << QByteArray();
  // The first MaxSubnegotiation bytes are still delivered and the rest is swallowed up to the end
  // mark, so memory stays bounded and the "z" is read as data again.
  QTest::newRow("subnegotiation beyond its bound is cut off")
      << QByteArrayList{QByteArray("\xff\xfa") + QByteArray(2000, 's') + "\xff\xf0" + "z"}
      << QByteArray("z") << QByteArrayList{QByteArray(TTelnetCodec::MaxSubnegotiation, 's')}
      << QByteArray();
  QTest::newRow("subnegotiation cut short by another command is dropped")
      << QByteArrayList{"\xff\xfa\x2c\x64rack\xff\xf1z"} << QByteArray("z") << QByteArrayList{}
      << QByteArray();
  // WILL 1 is answered with a single DONT 1, even when the offer returns in a later read.
  // Answering each repeat could keep two ends replying to each other without end.
  QTest::newRow("option offered again and again is refused once")
      << QByteArrayList{QByteArray("\xff\xfb\x01").repeated(5), QByteArray("\xff\xfb\x01")}
      << QByteArray() << QByteArrayList{} << QByteArray("\xff\xfe\x01");
  QTest::newRow("option asked for again and again is refused once")
      << QByteArrayList{QByteArray("\xff\xfd\x18").repeated(5)} << QByteArray() << QByteArrayList{}
      << QByteArray("\xff\xfc\x18");
  // QByteArrayLiteral takes its length from the literal; a plain char pointer would end at the
  // first zero byte, which here is an option number.
  QTest::newRow("the server agreeing to what was asked needs no answer")
      << QByteArrayList{QByteArrayLiteral("\xff\xfb\x00\xff\xfd\x00\xff\xfd\x2c\xff\xfb\x00")}
      << QByteArray() << QByteArrayList{} << QByteArray();
  QTest::newRow("the server refusing what was asked needs no answer")
      << QByteArrayList{"\xff\xfc\x03\xff\xfe\x03\xff\xfc\x03"} << QByteArray() << QByteArrayList{}
      << QByteArray();
  // DO 0 completes the request and enables the option, the first DONT 0 turns it off and earns
  // WONT 0, and the second changes nothing and so gets no reply.
  QTest::newRow("an enabled option turned off is acknowledged once")
      << QByteArrayList{QByteArrayLiteral("\xff\xfd\x00\xff\xfe\x00\xff\xfe\x00")} << QByteArray()
      << QByteArrayList{} << QByteArrayLiteral("\xff\xfc\x00");
  // A refusal is not final: after WONT 3 the server's own WILL 3 is a change of state and is
  // accepted with DO 3, once.
  QTest::newRow("the server offering a wanted option is accepted once")
      << QByteArrayList{"\xff\xfc\x03\xff\xfb\x03\xff\xfb\x03"} << QByteArray() << QByteArrayList{}
      << QByteArray("\xff\xfd\x03");
}

void TestRemoteLayers::codec_reads_the_servers_stream() {
  QFETCH(QByteArrayList, pieces);
  QFETCH(QByteArray, data);
  QFETCH(QByteArrayList, subnegotiations);
  QFETCH(QByteArray, replies);
  TTelnetCodec codec = StartedCodec();
  QByteArray decoded;
  QByteArrayList bodies;
  // The codec appends to `decoded`, so data from all the pieces gathers in one buffer.
  for (const QByteArray& piece : pieces)
    codec.Decode(piece, decoded, [&](const QByteArray& b) { bodies << b; });
  QCOMPARE(decoded, data);
  QCOMPARE(bodies, subnegotiations);
  QCOMPARE(codec.TakeReplies(), replies);
  // Taking the replies empties them; otherwise the caller would send them twice.
  QCOMPARE(codec.TakeReplies(), QByteArray());
}

void TestRemoteLayers::codec_doubles_0xff_in_data_and_subnegotiations() {
  QCOMPARE(TTelnetCodec::Escape("a\377b\377\377"), QByteArray("a\377\377b\377\377\377\377"));
  QCOMPARE(TTelnetCodec::Escape("plain"), QByteArray("plain"));
  // The lengths are given because the speed's bytes include a zero. The six bytes grow to eleven:
  // two marks of two bytes each and one more for the doubled 0xFF.
  QCOMPARE(TTelnetCodec::Subnegotiation(QByteArray("\x2c\x01\x00\x01\xc2\xff", 6)),
           QByteArray("\xff\xfa\x2c\x01\x00\x01\xc2\xff\xff\xff\xf0", 11));
  // Both ways: what is escaped decodes to what it was.
  TTelnetCodec codec = StartedCodec();
  const QByteArray all = [] {
    QByteArray bytes;
    for (int b = 0; b < 256; ++b) bytes.append(char(b));
    return bytes;
  }();
  QByteArray decoded;
  // QFAIL returns from the lambda only, but the failure is still recorded for the test.
  codec.Decode(TTelnetCodec::Escape(all), decoded, [](const QByteArray&) { QFAIL("no command"); });
  QCOMPARE(decoded, all);
}

void TestRemoteLayers::codec_asks_each_wanted_option_once() {
  TTelnetCodec codec({Binary, SuppressGoAhead, 44}, {Binary, SuppressGoAhead});
  // Five requests of three bytes: WILL 0, 3 and 44, then DO 0 and 3.
  QCOMPARE(codec.Start(),
           QByteArray("\xff\xfb\x00\xff\xfb\x03\xff\xfb\x2c\xff\xfd\x00\xff\xfd\x03", 15));
  QCOMPARE(codec.Start(), QByteArray());
}

void TestRemoteLayers::settings_open_the_line_only_when_each_is_confirmed_data() {
  QTest::addColumn<QByteArrayList>("answers");
  QTest::addColumn<int>("afterMs");      // when the opening is looked at
  QTest::addColumn<QString>("refusal");  // empty: the line opens
  const QByteArrayList all{Answer(1, QByteArray("\x00\x01\xc2\x00", 4)),
                           Answer(2, "\x08"),
                           Answer(3, "\x01"),
                           Answer(4, "\x01"),
                           Answer(5, "\x03"),
                           Answer(0, "rack 7")};
  QTest::newRow("each confirmed") << all << 5 << QString();
  QByteArrayList slow = all;
  // Index 3 is the answer to command 4, the stop bits. The opening is looked at exactly 2000 ms
  // after Start, so the bound itself already counts as passed.
  slow.removeAt(3);
  QTest::newRow("one never confirmed: refused when the settings' bound has passed")
      << slow << 2000 << QStringLiteral("the server did not confirm 1 stop bit within 2 s");
  QByteArrayList other = all;
  // 00 00 25 80 is 0x2580, which is 9600. A wrong value refuses the line at once, at 5 ms, without
  // waiting for the 2 s bound.
  other[0] = Answer(1, QByteArray("\x00\x00\x25\x80", 4));
  QTest::newRow("another speed answered")
      << other << 5
      << QStringLiteral("the server refused the line speed (115200): it answered 9600");
}

void TestRemoteLayers::settings_open_the_line_only_when_each_is_confirmed() {
  using TState = TServerProtocol::TSettle::TState;
  QFETCH(QByteArrayList, answers);
  QFETCH(int, afterMs);
  QFETCH(QString, refusal);
  TLinePacing pacing;
  const auto t0 = Clock::now();
  pacing.Reset(Baud, t0);
  TComPortControl control(pacing, QStringLiteral("COM1 (rfc2217://rack7:4001)"));
  control.Start(Baud, t0);
  // Taking the requests here empties the outgoing bytes, so what is found after the opening was
  // queued later.
  const QByteArray asked = control.TakeOutgoing();
  QVERIFY(asked.contains(QByteArray("\xff\xfa\x2c\x01\x00\x01\xc2\x00\xff\xf0", 10)));
  // With no answer yet the opening is undecided, neither ready nor refused.
  QCOMPARE(control.Settle(t0).state, TState::Waiting);
  QByteArray data;
  for (const QByteArray& answer : answers) control.Decode(answer, data, t0 + 5ms);
  const TServerProtocol::TSettle settle = control.Settle(t0 + std::chrono::milliseconds(afterMs));
  if (refusal.isEmpty()) {
    QCOMPARE(settle.state, TState::Ready);
    // The line starts: emptied at the server, its transmitter's reports asked for, DTR and RTS
    // raised.
    const QByteArray started = control.TakeOutgoing();
    QVERIFY(started.contains(QByteArray("\xff\xfa\x2c\x0c\x03\xff\xf0")));
    // 0x40 is the same line state bit that the server later reports with command 6 when its
    // transmitter is empty.
    QVERIFY(started.contains(QByteArray("\xff\xfa\x2c\x0a\x40\xff\xf0")));
    QVERIFY(started.contains(QByteArray("\xff\xfa\x2c\x05\x08\xff\xf0")));
    QVERIFY(started.contains(QByteArray("\xff\xfa\x2c\x05\x0b\xff\xf0")));
  } else {
    QCOMPARE(settle.state, TState::Refused);
    QCOMPARE(settle.refusal, refusal);
  }
}

// The signature is waited for a while past the settings; what the opening settled on stays,
// whatever comes later.
void TestRemoteLayers::signature_is_settled_when_the_opening_completes() {
  using TState = TServerProtocol::TSettle::TState;
  // The five settings without the signature, run together as one read might deliver them.
  const QByteArray settings = Answer(1, QByteArray("\x00\x01\xc2\x00", 4)) + Answer(2, "\x08") +
                              Answer(3, "\x01") + Answer(4, "\x01") + Answer(5, "\x03");
  TLinePacing pacing;
  const auto t0 = Clock::now();
  TComPortControl control(pacing, QStringLiteral("COM1 (rfc2217://rack7:4001)"));
  control.Start(Baud, t0);
  QByteArray data;
  control.Decode(settings, data, t0 + 10ms);
  const TServerProtocol::TSettle waiting = control.Settle(t0 + 10ms);
  QCOMPARE(waiting.state, TState::Waiting);
  // The second of waiting for the signature counts from the 10 ms mark, where the settings were
  // confirmed, and not from Start. It therefore ends at 1010 ms: still waiting at 1009, ready at
  // 1010.
  QCOMPARE(waiting.decidedBy, t0 + 10ms + 1s);
  QCOMPARE(control.Settle(t0 + 1009ms).state, TState::Waiting);
  QCOMPARE(control.Settle(t0 + 1010ms).state, TState::Ready);
  // A server that never names itself is still usable; its signature stays empty.
  QCOMPARE(control.Signature(), QString());
  control.Decode(Answer(0, "rack 7"), data, t0 + 1100ms);
  // The signature is part of a port's identity, so one that comes after the opening must not
  // change it while the line is in use.
  QCOMPARE(control.Signature(), QString());

  TComPortControl answered(pacing, QStringLiteral("COM1 (rfc2217://rack7:4001)"));
  answered.Start(Baud, t0);
  // With the signature already in hand there is nothing to wait for, and the line is ready at
  // once. The blanks and line end around the text are stripped.
  answered.Decode(settings + Answer(0, " rack 7\r\n"), data, t0 + 10ms);
  QCOMPARE(answered.Settle(t0 + 10ms).state, TState::Ready);
  QCOMPARE(answered.Signature(), QStringLiteral("rack 7"));
  QVERIFY(data.isEmpty());
}

// Queries behind the data tell how far the server has read; from then the bytes leave at the
// line's rate. The server's flow control holds the line back and lets it go.
void TestRemoteLayers::server_answers_tell_the_pacing_what_left_its_line() {
  TLinePacing pacing;
  const auto t0 = Clock::now();
  pacing.Reset(Baud, t0);
  TComPortControl control(pacing, QStringLiteral("COM1 (rfc2217://rack7:4001)"));
  control.Start(Baud, t0);
  QByteArray data;
  control.Decode(Answer(1, QByteArray("\x00\x01\xc2\x00", 4)) + Answer(2, "\x08") +
                     Answer(3, "\x01") + Answer(4, "\x01") + Answer(5, "\x03") + Answer(0, "rack"),
                 data, t0);
  QCOMPARE(control.Settle(t0).state, TServerProtocol::TSettle::TState::Ready);
  // Clears out what the opening queued, so that the comparison below sees the query alone.
  control.TakeOutgoing();

  pacing.Hold(QByteArray(1152, 'h'));  // 100 ms of line time
  QCOMPARE(pacing.Take(t0).size(), 1152);
  // Must follow Take: it tells the control that the bytes have gone out, and the control then
  // queues a speed request of 0, which asks for the speed without setting it. As it travels behind
  // the data, its answer proves that the server has read all before it.
  control.Handed(t0);
  QCOMPARE(control.TakeOutgoing(), QByteArray("\xff\xfa\x2c\x01\x00\x00\x00\x00\xff\xf0", 10));
  QCOMPARE(pacing.InFlight(t0 + 1s), qint64(1152));  // not read by the server: not sent
  // The bytes start leaving when this answer arrives, at 20 ms. By 70 ms, 50 ms of line time have
  // taken 576 of the 1152 bytes, and by 120 ms all are gone.
  control.Decode(Answer(1, QByteArray("\x00\x01\xc2\x00", 4)), data, t0 + 20ms);
  QCOMPARE(pacing.InFlight(t0 + 70ms), qint64(576));
  QCOMPARE(pacing.InFlight(t0 + 120ms), qint64(0));

  control.Decode(Answer(8, {}), data, t0 + 200ms);  // FLOWCONTROL-SUSPEND
  pacing.Hold("more");
  // There is plenty of room for four bytes, so only the suspension holds them back; they stay held
  // and are not lost.
  QCOMPARE(pacing.Take(t0 + 200ms), QByteArray());
  control.Decode(Answer(9, {}), data, t0 + 300ms);  // FLOWCONTROL-RESUME
  QCOMPARE(pacing.Take(t0 + 300ms), QByteArray("more"));
  // The transmitter empty once everything is read: nothing is on its way any more.
  control.Handed(t0 + 300ms);
  control.Decode(Answer(1, QByteArray("\x00\x01\xc2\x00", 4)), data, t0 + 301ms);
  // Four bytes need about 0.35 ms of line time, so by the clock alone they would still be leaving.
  // The transmitter's report settles it sooner than the estimate.
  QCOMPARE(pacing.InFlight(t0 + 301ms), qint64(4));
  control.Decode(Answer(6, "\x40"), data, t0 + 301ms);
  QCOMPARE(pacing.InFlight(t0 + 301ms), qint64(0));
  QVERIFY(data.isEmpty());
}

void TestRemoteLayers::pacing_lets_a_quarter_second_of_line_time_ahead() {
  TLinePacing pacing;
  const auto t0 = Clock::now();
  pacing.Reset(Baud, t0);
  pacing.Hold(QByteArray(8192, 'u'));
  QCOMPARE(pacing.Take(t0).size(), 2880);    // 250 ms at 11,520 bytes/s
  // Time alone frees no room: until the server confirms having read the bytes, all 2880 count as
  // still ahead.
  QCOMPARE(pacing.Take(t0 + 1s).size(), 0);  // nothing confirmed: nothing left the line
  pacing.Confirm(2880, t0);
  // Confirmed as read at t0, the bytes drain at the line's rate: 125 ms take 1440 of 2880. That
  // leaves room for 1440 more under the quarter-second limit, which the next Take hands out.
  QCOMPARE(pacing.Queued(t0 + 125ms), qint64(1440));
  QCOMPARE(pacing.Take(t0 + 125ms).size(), 1440);
  // Handed is a running total, 2880 + 1440, and does not fall as bytes leave the line.
  QCOMPARE(pacing.Handed(), qint64(4320));
  QCOMPARE(pacing.Held(), qint64(8192 - 4320));
  // Half a round trip (none here) and the line time of what is held and on its way.
  QVERIFY(pacing.ReachDelay(t0 + 125ms) >= 580ms && pacing.ReachDelay(t0 + 125ms) <= 590ms);
  // Drop forgets what is on its way as well as what is held, so nothing old delays whatever is
  // sent next.
  pacing.Drop(t0 + 130ms);
  QCOMPARE(pacing.Held(), qint64(0));
  QCOMPARE(pacing.InFlight(t0 + 130ms), qint64(0));
}

QTEST_GUILESS_MAIN(TestRemoteLayers)
#include "tst_remote_layers.moc"
