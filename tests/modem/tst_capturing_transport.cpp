// The capturing layer over a line: everything passes on unchanged, and the capture holds what
// went each way and what happened to the line, over a scripted line and over a real
// pseudo-terminal.

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "capture/CaptureReader.h"
#include "capture/LineCapture.h"
#include "modem/CapturingTransport.h"
#include "modem/LineStatus.h"
#include "modem/SerialLink.h"
#include "modem/SerialPortTransport.h"
#include "tests/serial/RawPty.h"

namespace {

// A line whose every answer the test sets.
class TScriptedLine final : public TLineTransport {
 public:
  QString openFailure;    // thrown by Open when set
  qint64 room = 1 << 20;  // what one Write takes at most
  // Write adds what it takes here, and only Drain, ClearOutput or the test itself brings it down,
  // so the test decides when bytes have left.
  qint64 pending = 0;
  qint64 queued = 0;
  QByteArray written;
  QByteArray incoming;
  bool open = false;
  bool closedDropping = false;
  const TLineStatus* lineStatus = nullptr;
  bool stopped = false;

  void Open(const TLineAddress&, std::int32_t, const QString&) override {
    if (!openFailure.isEmpty()) throw ESerialError(openFailure.toStdString());
    open = true;
  }
  bool IsOpen() const override { return open; }
  void SetBaud(std::int32_t) override {}
  // Takes a prefix of at most room bytes and tells how many: with room 2, "AT\r" adds "AT" to
  // written, raises pending by 2 and returns 2.
  qint64 Write(const QByteArray& bytes) override {
    const qint64 taken = std::min<qint64>(room, bytes.size());
    written += bytes.left(taken);
    pending += taken;
    return taken;
  }
  void PushHeld() override {}
  qint64 Pending() const override { return pending; }
  qint64 Queued() const override { return queued; }
  TTransmitter Transmitter() override { return {}; }
  void ClearOutput() override { pending = queued = 0; }
  void WaitForWritten(std::chrono::milliseconds) override {}
  qint64 BytesAvailable() const override { return incoming.size(); }
  QByteArray Read(qint64 maximum) override {
    const QByteArray bytes = incoming.left(maximum);
    incoming.remove(0, bytes.size());
    return bytes;
  }
  void Close(bool dropUnsent) override {
    open = false;
    closedDropping = dropUnsent;
  }
  void SetLineStatus(const TLineStatus* status) override { lineStatus = status; }
  void Stop() override { stopped = true; }

  // The line took what it held.
  void Drain() {
    pending = queued = 0;
    emit BytesWritten();
  }
  void Arrive(const QByteArray& bytes) {
    incoming += bytes;
    emit ReadyRead();
  }
  void Fail(const QString& reason) { emit Failed(reason); }
};

// A capture in a directory of its own. The directory is declared before the capture and so is
// destroyed after it: the file is still there when the capture goes.
class TCaptureFile {
 public:
  TCaptureFile() {
    QString why;
    TCaptureHeader header;
    header.utility = QStringLiteral("test");
    header.lineKind = QStringLiteral("tty");
    m_capture = std::make_unique<TLineCapture>(TCaptureWriter::Create(Path(), why), header);
  }
  QString Path() const { return m_dir.filePath(QStringLiteral("capture.jsonl")); }
  TLineCapture& Capture() { return *m_capture; }
  // Meant for the end of a test: the capture is finished first so that the file is complete, then
  // read back from disk. A file that cannot be read gives a warning and an empty list, which fails
  // the test's comparison.
  std::vector<TCaptureRecord> Records() {
    m_capture->Finish();
    TCaptureRead read = ReadCaptureFile(Path());
    if (!read.capture) {
      qWarning("%s", qPrintable(read.error));
      return {};
    }
    read.capture->records.pop_back();  // the end record
    return read.capture->records;
  }

 private:
  QTemporaryDir m_dir;
  std::unique_ptr<TLineCapture> m_capture;
};

// The records as "kind detail" lines, easy to compare and to read in a failure.
QStringList Story(const std::vector<TCaptureRecord>& records) {
  QStringList story;
  for (const TCaptureRecord& r : records) {
    QString line = QString::fromLatin1(CaptureKindName(r.kind));
    // Kinds without a case show their name alone, as "upload" does; the others add the fields that
    // the tests compare.
    switch (r.kind) {
      case TCaptureKind::Open:
        line += QStringLiteral(" %1 %2").arg(r.device).arg(r.baud);
        break;
      case TCaptureKind::OpenFailed:
        line += QStringLiteral(" %1: %2").arg(r.device, r.reason);
        break;
      case TCaptureKind::Baud:
        line += QStringLiteral(" %1").arg(r.baud);
        break;
      case TCaptureKind::Set:
        for (const auto& [name, on] : r.lines) line += QStringLiteral(" %1=%2").arg(name).arg(on);
        break;
      case TCaptureKind::Tx:
      case TCaptureKind::Rx:
        // Control characters are made visible, so a record with "OK\r\n" stays on one line of the
        // story.
        line += u' ' + VisibleBytes(r.data);
        break;
      case TCaptureKind::Discard:
      case TCaptureKind::Close:
      case TCaptureKind::UploadEnd:
        line += QStringLiteral(" %1").arg(r.count);
        break;
      case TCaptureKind::Fail:
        line += u' ' + r.reason;
        break;
      default:
        break;
    }
    story << line;
  }
  return story;
}

}  // namespace

class TestCapturingTransport : public QObject {
  Q_OBJECT

 private slots:
  void line_passes_through_and_its_story_is_kept();
  void open_that_fails_is_kept_and_still_fails();
  void real_terminal_dialogue_is_kept();
};

void TestCapturingTransport::line_passes_through_and_its_story_is_kept() {
  TCaptureFile file;
  TScriptedLine line;
  TCapturingTransport capturing(line, file.Capture());
  QSignalSpy readyRead(&capturing, &TLineTransport::ReadyRead);
  QSignalSpy bytesWritten(&capturing, &TLineTransport::BytesWritten);
  QSignalSpy failed(&capturing, &TLineTransport::Failed);

  // Opening accounts for two records of the story, the open itself and "set dtr=1 rts=1", though
  // the test sets no control line.
  capturing.Open(ParseLine(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("COM1")), 115200, {});
  QVERIFY(capturing.IsOpen());
  capturing.SetBaud(57600);
  // The line takes 2 of 3 bytes: only what it took was sent.
  line.room = 2;
  QCOMPARE(capturing.Write("AT\r"), qint64(2));
  line.room = 1 << 20;
  QCOMPARE(capturing.Write("\r"), qint64(1));
  QCOMPARE(capturing.Pending(), qint64(3));
  line.Drain();
  line.Arrive("AT\r\r\nOK\r\n");
  QCOMPARE(readyRead.count(), 1);
  QCOMPARE(capturing.BytesAvailable(), qint64(9));
  // The bytes arrived at once but are read in two portions, and the capture keeps an rx record for
  // each portion read.
  QCOMPARE(capturing.Read(5), QByteArray("AT\r\r\n"));
  QCOMPARE(capturing.Read(100), QByteArray("OK\r\n"));

  // An upload of the image whole: it ends once the line took its last byte.
  const QByteArray image(10000, 'H');
  // From here to the upload's end the 10000 bytes, written in two parts of 6000 and 4000, leave no
  // tx records: the story holds just upload and upload-end with the count.
  file.Capture().BeginUpload(QStringLiteral("boot"), image);
  capturing.Write(image.left(6000));
  line.Drain();
  capturing.Write(image.mid(6000));
  line.queued = 100;  // in the driver's queue: not yet taken
  line.pending = 0;
  // Pending is 0 here but 100 bytes are still queued, so this signal alone does not mean that the
  // line has taken the last byte; the Drain below empties both.
  emit line.BytesWritten();
  line.Drain();
  // Three Drains and the signal emitted by hand make four.
  QCOMPARE(bytesWritten.count(), 4);

  capturing.Write("ATGM\r");
  line.queued = 7;
  // The record counts both stores: 5 bytes pending from "ATGM\r" and 7 queued make discard 12.
  capturing.ClearOutput();
  QCOMPARE(capturing.Pending() + capturing.Queued(), qint64(0));
  capturing.Write("AT&F\r");
  // The 5 bytes of "AT&F\r" are still pending, hence close 5.
  capturing.Close(true);
  QVERIFY(line.closedDropping);
  capturing.Close(true);  // closed already: nothing more happens

  capturing.Open(ParseLine(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("COM1")), 115200, {});
  line.Fail(QStringLiteral("the device disappeared (unplugged?)"));
  QCOMPARE(failed.count(), 1);
  QCOMPARE(failed.first().first().toString(),
           QStringLiteral("the device disappeared (unplugged?)"));
  // The dropped bytes are here too: written holds what the line accepted, whatever became of it
  // afterwards.
  QCOMPARE(line.written, QByteArray("AT\r") + image + "ATGM\rAT&F\r");
  // What the link tells its line reaches the line beneath.
  capturing.SetLineStatus(&SystemLineStatus());
  QCOMPARE(line.lineStatus, &SystemLineStatus());
  capturing.Stop();
  QVERIFY(line.stopped);

  // The line fails while open and is not closed after that, so the story ends with fail and has no
  // second close.
  QCOMPARE(
      Story(file.Records()),
      (QStringList{"open /dev/ttyUSB0 115200", "set dtr=1 rts=1", "baud 57600", "tx AT", "tx \\r",
                   "rx AT\\r\\r\\n", "rx OK\\r\\n", "upload", "upload-end 10000", "tx ATGM\\r",
                   "discard 12", "tx AT&F\\r", "close 5", "open /dev/ttyUSB0 115200",
                   "set dtr=1 rts=1", "fail the device disappeared (unplugged?)"}));
}

void TestCapturingTransport::open_that_fails_is_kept_and_still_fails() {
  TCaptureFile file;
  TScriptedLine line;
  line.openFailure = QStringLiteral("COM2: the port is in use");
  TCapturingTransport capturing(line, file.Capture());
  QVERIFY_THROWS_EXCEPTION(
      ESerialError,
      capturing.Open(ParseLine(QStringLiteral("/dev/ttyS1"), QStringLiteral("COM2")), 115200, {}));
  QVERIFY(!capturing.IsOpen());
  // The device comes from the address and the reason from the exception; neither an open nor a set
  // record may appear.
  QCOMPARE(Story(file.Records()),
           QStringList{QStringLiteral("open-failed /dev/ttyS1: COM2: the port is in use")});
}

void TestCapturingTransport::real_terminal_dialogue_is_kept() {
  TRawPty pty;
  QVERIFY(pty.Valid());
  TCaptureFile file;
  TSerialPortTransport port;
  TCapturingTransport capturing(port, file.Capture());
  capturing.Open(ParseLine(pty.SlaveName(), QStringLiteral("COM1")), 115200, {});
  QCOMPARE(capturing.Write("AT\r"), qint64(3));
  QByteArray atModem;
  // The bytes may come in pieces, so each poll appends what is there and compares the whole; an
  // unexpected extra byte never matches, and the wait ends after 5 seconds.
  QVERIFY(QTest::qWaitFor([&] { return (atModem += pty.ReadAvailable()) == "AT\r"; }, 5000));
  pty.Write("AT\r\r\nOK\r\n");
  QByteArray received;
  QVERIFY(QTest::qWaitFor(
      [&] { return (received += capturing.Read(capturing.BytesAvailable())) == "AT\r\r\nOK\r\n"; },
      5000));
  // By now the modem's side has read the command, so nothing unsent is left to count: close 0.
  capturing.Close(false);

  const std::vector<TCaptureRecord> records = file.Records();
  // How the terminal splits the answer into reads depends on timing, so the rx data is joined and
  // compared as one, and the other records are compared in order without it.
  QByteArray rx;
  QStringList story;
  for (const TCaptureRecord& r : records) {
    if (r.kind == TCaptureKind::Rx) {
      rx += r.data;
    } else {
      story << Story({r});
    }
  }
  QCOMPARE(rx, received);
  QCOMPARE(story, (QStringList{"open " + pty.SlaveName() + " 115200", "set dtr=1 rts=1", "tx AT\\r",
                               "close 0"}));
  for (std::size_t i = 1; i < records.size(); ++i) QVERIFY(records[i].time >= records[i - 1].time);
}

QTEST_GUILESS_MAIN(TestCapturingTransport)
#include "tst_capturing_transport.moc"
