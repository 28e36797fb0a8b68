// htmodemsim --replay: a dialogue captured against the simulator, played again, gives the
// utility the same answers and a capture that does not part from the first; where the utility
// sends something else, the replay says so with both sides and the step, and goes on as the
// simulator would. A captured pull drops the line, and the captured pauses are kept.

#include <QCryptographicHash>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include "SimProcess.h"
#include "SocketPeer.h"
#include "capture/CaptureReader.h"
#include "capture/LineCapture.h"
#include "modem/CapturingTransport.h"
#include "modem/SerialLink.h"
#include "modem/SerialPortTransport.h"
#include "tests/modem/HexText.h"

namespace {

// The utility's side of a short dialogue: a capturing line on a device, its steps noted.
class TDialogue {
 public:
  TDialogue(const QString& device, const QString& capturePath) {
    TCaptureHeader header;
    header.utility = QStringLiteral("test");
    header.lineKind = QStringLiteral("tty");
    header.address = device;
    QString why;
    m_capture = std::make_unique<TLineCapture>(TCaptureWriter::Create(capturePath, why), header);
    m_line = std::make_unique<TCapturingTransport>(m_port, *m_capture);
    QObject::connect(m_line.get(), &TLineTransport::ReadyRead, m_line.get(),
                     [this] { m_received += m_line->Read(m_line->BytesAvailable()); });
    QObject::connect(m_line.get(), &TLineTransport::Failed, m_line.get(),
                     [this] { m_failed = true; });
    m_line->Open(ParseLine(device, QStringLiteral("COM1")), 115200, {});
  }
  ~TDialogue() { Finish(); }

  void Step(int step, const QString& name) { m_capture->NoteStep(step, name); }

  // Sends `command` and returns what arrived once `until` did, or after `timeoutMs`.
  QByteArray Exchange(const QByteArray& command, const QByteArray& until, int timeoutMs = 5000) {
    m_received.clear();
    m_line->Write(command);
    // What arrived is the result, whether the wait ended by its text or by its time.
    static_cast<void>(
        QTest::qWaitFor([&] { return m_received.contains(until) || m_failed; }, timeoutMs));
    return m_received;
  }

  // Hands the image over block by block as the line takes it, then waits for the verdict.
  QByteArray Upload(const QByteArray& text) {
    m_received.clear();
    m_capture->BeginUpload(QStringLiteral("boot"), text);
    for (qsizetype at = 0; at < text.size(); at += 512) {
      m_line->Write(text.mid(at, 512));
      static_cast<void>(QTest::qWaitFor([&] { return m_line->Pending() == 0; }, 5000));
    }
    static_cast<void>(
        QTest::qWaitFor([&] { return m_received.count("\r\n") >= 2 || m_failed; }, 10000));
    return m_received;
  }

  // Hands bytes over and waits until the line took them; how long that took.
  qint64 Send(const QByteArray& bytes, int timeoutMs = 10000) {
    QElapsedTimer clock;
    clock.start();
    m_line->Write(bytes);
    static_cast<void>(QTest::qWaitFor([&] { return m_line->Pending() == 0; }, timeoutMs));
    return clock.elapsed();
  }

  bool Failed() const { return m_failed; }

  void Finish() {
    if (!m_capture) return;
    m_line->Close(false);
    m_capture->Finish();
    m_line.reset();
    m_capture.reset();
  }

 private:
  TSerialPortTransport m_port;
  std::unique_ptr<TLineCapture> m_capture;
  std::unique_ptr<TCapturingTransport> m_line;
  QByteArray m_received;
  bool m_failed = false;
};

const QByteArray Image = HexText(2000);

// The dialogue of a flash in small: the probe, the boot loader, an upload and the start.
// `swap` puts another command or image in place of one of the dialogue's.
QList<QByteArray> Flash(TDialogue& d, const QByteArray& swapFrom = {},
                        const QByteArray& swapTo = {}) {
  const auto pick = [&](const QByteArray& mine) { return mine == swapFrom ? swapTo : mine; };
  QList<QByteArray> answers;
  d.Step(1, QStringLiteral("probe COM1"));
  answers << d.Exchange("AT\r", "OK\r\n");
  answers << d.Exchange(pick("ATI3\r"), "OK\r\n");
  d.Step(21, QStringLiteral("begin flash"));
  answers << d.Exchange("ATGBOOT5\r", "Boot>");
  d.Step(25, QStringLiteral("ready boot"));
  answers << d.Exchange("AT{A}\r", "Prog HEX\r\n");
  d.Step(30, QStringLiteral("upload boot"));
  answers << d.Upload(pick(Image));
  d.Step(40, QStringLiteral("start code"));
  answers << d.Exchange("ATGM\r", "Code\r\n");
  return answers;
}

// A capture written by hand into `dir`, for the cases no simulator run can make.
QString WriteCapture(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
  QFile file(dir.filePath(name));
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
  return file.fileName();
}

}  // namespace

class TestReplay : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void replayed_dialogue_answers_and_is_captured_alike();
  void replay_parts_on_another_command_and_goes_on_as_the_simulator();
  void replay_parts_on_another_upload_and_the_simulator_judges_it();
  void captured_pull_drops_the_line_and_it_comes_back();
  void replay_holds_the_line_where_output_was_thrown_away();
  void replay_serves_a_socket_line();
  void replay_refuses_a_damaged_capture();

 private:
  QTemporaryDir m_dir;
  QString m_original;
  QList<QByteArray> m_answers;
};

// The first run, against the simulator itself: the capture every case replays.
void TestReplay::initTestCase() {
  QVERIFY(m_dir.isValid());
  m_original = m_dir.filePath(QStringLiteral("original.jsonl"));
  TSimProcess sim;
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  TDialogue dialogue(sim.LinkPath(), m_original);
  m_answers = Flash(dialogue);
  dialogue.Finish();
  QCOMPARE(m_answers.last(), QByteArray("ATGM\r\r\nStarting Modem Code\r\n"));
  QVERIFY2(m_answers[4].contains("Program was successful"), m_answers[4].constData());
  const TCaptureRead read = ReadCaptureFile(m_original);
  QVERIFY2(read.capture, qPrintable(read.error));
  // The upload of the image is kept as its length and digest.
  bool kept = false;
  for (const TCaptureRecord& r : read.capture->records) {
    if (r.kind == TCaptureKind::UploadEnd) kept = r.same && r.count == Image.size();
  }
  QVERIFY(kept);
}

void TestReplay::replayed_dialogue_answers_and_is_captured_alike() {
  TSimProcess replay({"--replay", m_original});
  QVERIFY2(replay.Start(), qPrintable(replay.ErrorText()));
  const QString second = m_dir.filePath(QStringLiteral("replayed.jsonl"));
  TDialogue dialogue(replay.LinkPath(), second);
  QCOMPARE(Flash(dialogue), m_answers);
  dialogue.Finish();
  QCOMPARE(replay.SavedUpload(), Image);
  QCOMPARE(QString::fromLocal8Bit(replay.StandardError()), QString());

  QProcess diff;
  diff.start(qEnvironmentVariable("HTFLASH_BIN_DIR") + "/htcapture", {"diff", m_original, second});
  QVERIFY(diff.waitForFinished(30000));
  QVERIFY2(diff.exitCode() == 0, diff.readAllStandardOutput().constData());
}

void TestReplay::replay_parts_on_another_command_and_goes_on_as_the_simulator() {
  TSimProcess replay({"--replay", m_original});
  QVERIFY2(replay.Start(), qPrintable(replay.ErrorText()));
  TDialogue dialogue(replay.LinkPath(), m_dir.filePath(QStringLiteral("parted.jsonl")));
  const QList<QByteArray> answers = Flash(dialogue, "ATI3\r", "ATI0\r");
  // The simulator, as the capture shows the modem (running), answers what the capture lacks.
  QCOMPARE(answers[0], m_answers[0]);
  QCOMPARE(answers[1], QByteArray("ATI0\r\r\n56000\r\n\r\nOK\r\n"));
  QCOMPARE(answers[2], m_answers[2]);
  QVERIFY2(answers[4].contains("Program was successful"), answers[4].constData());
  QCOMPARE(answers[5], m_answers[5]);
  const QString err = QString::fromLocal8Bit(replay.StandardError());
  QVERIFY2(QRegularExpression(
               "^htmodemsim: the utility parts from the capture at \\d+\\.\\d{3} s, in step 1 "
               "\\(probe COM1\\): it sent \"ATI0\\\\r\", the capture has \"ATI3\\\\r\" next; the "
               "modem goes on as the simulator would\n$")
               .match(err)
               .hasMatch(),
           qPrintable(err));
}

void TestReplay::replay_parts_on_another_upload_and_the_simulator_judges_it() {
  TSimProcess replay({"--replay", m_original});
  QVERIFY2(replay.Start(), qPrintable(replay.ErrorText()));
  TDialogue dialogue(replay.LinkPath(), m_dir.filePath(QStringLiteral("other-image.jsonl")));
  const QByteArray other = HexText(2400);
  const QList<QByteArray> answers = Flash(dialogue, Image, other);
  QVERIFY2(answers[4].contains("Program was successful"), answers[4].constData());
  QCOMPARE(answers[5], m_answers[5]);
  QCOMPARE(replay.SavedUpload(), other);
  const QString err = QString::fromLocal8Bit(replay.StandardError());
  QVERIFY2(QRegularExpression("^htmodemsim: the utility parts from the capture at [\\d.]+ s, in "
                              "step 30 \\(upload boot\\): its upload of 2000 bytes has sha256 "
                              "[0-9a-f]{8}, the capture's has [0-9a-f]{8}; the modem goes on as "
                              "the simulator would\n$")
               .match(err)
               .hasMatch(),
           qPrintable(err));
}

void TestReplay::captured_pull_drops_the_line_and_it_comes_back() {
  const QString path = WriteCapture(
      m_dir, QStringLiteral("pull.jsonl"),
      R"json({"format":"htflash-capture","version":1,"utility":"test","started":"S","line":{"kind":"tty"},"release":{}}
{"t":0,"kind":"open","device":"d","baud":115200,"data_bits":8,"parity":"none","stop_bits":1,"flow":"rts/cts"}
{"t":1000,"kind":"tx","data":"AT\r"}
{"t":21000,"kind":"rx","data":"AT\r\r\nOK\r\n"}
{"t":321000,"kind":"fail","reason":"the device disappeared (unplugged?)"}
{"t":321500,"kind":"close","bytes":0}
{"t":1321000,"kind":"open","device":"d","baud":115200,"data_bits":8,"parity":"none","stop_bits":1,"flow":"rts/cts"}
{"t":1322000,"kind":"tx","data":"AT\r"}
{"t":2122000,"kind":"rx","data":"AT\r\r\nBoot>"}
{"t":2200000,"kind":"end"}
)json");
  QVERIFY(!path.isEmpty());
  TSimProcess replay({"--replay", path});
  QVERIFY2(replay.Start(), qPrintable(replay.ErrorText()));
  {
    TDialogue dialogue(replay.LinkPath(), m_dir.filePath(QStringLiteral("pulled.jsonl")));
    QCOMPARE(dialogue.Exchange("AT\r", "OK\r\n"), QByteArray("AT\r\r\nOK\r\n"));
    QVERIFY(QTest::qWaitFor([&] { return dialogue.Failed(); }, 3000));
    QVERIFY(!QFileInfo::exists(replay.LinkPath()));
  }
  QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(replay.LinkPath()); }, 3000));
  TDialogue again(replay.LinkPath(), m_dir.filePath(QStringLiteral("plugged.jsonl")));
  // The modem answers after the 0.8 s the capture shows.
  QElapsedTimer clock;
  clock.start();
  QCOMPARE(again.Exchange("AT\r", "Boot>"), QByteArray("AT\r\r\nBoot>"));
  QVERIFY2(clock.elapsed() >= 790 && clock.elapsed() < 2000,
           qPrintable(QString::number(clock.elapsed())));
  QCOMPARE(QString::fromLocal8Bit(replay.StandardError()), QString());
  QCOMPARE(replay.Transcript(), (QStringList{">> AT\\r", "<< AT\\r\\r\\nOK\\r\\n",
                                             "-- line dropped where the capture shows it failed",
                                             "-- plugged in again at " + replay.LinkPath(),
                                             ">> AT\\r", "<< AT\\r\\r\\nBoot>"}));
}

// The capture shows an upload that the modem stopped reading halfway: the utility threw the
// rest away a second later. The replay reads as much, holds the line for that second, and
// takes what is left of it as what the utility threw away.
void TestReplay::replay_holds_the_line_where_output_was_thrown_away() {
  const QByteArray digest = QCryptographicHash::hash(Image, QCryptographicHash::Sha256).toHex();
  const QString path = WriteCapture(
      m_dir, QStringLiteral("stalled.jsonl"),
      R"json({"format":"htflash-capture","version":1,"utility":"test","started":"S","line":{"kind":"tty"},"release":{}}
{"t":1000,"kind":"tx","data":"AT{A}\r"}
{"t":21000,"kind":"rx","data":"AT{A}\r\r\nProg HEX\r\n"}
{"t":30000,"kind":"upload","image":"boot","size":2000,"sha256":")json" +
          digest + R"json("}
{"t":1030000,"kind":"upload-end","bytes":2000,"sha256":")json" +
          digest +
          R"json(","same":true}
{"t":1030000,"kind":"discard","bytes":1200}
{"t":1100000,"kind":"tx","data":"AT\r"}
{"t":1120000,"kind":"rx","data":"AT\r\r\nBoot>"}
{"t":1200000,"kind":"end"}
)json");
  QVERIFY(!path.isEmpty());
  TSimProcess replay({"--replay", path});
  QVERIFY2(replay.Start(), qPrintable(replay.ErrorText()));
  TDialogue dialogue(replay.LinkPath(), m_dir.filePath(QStringLiteral("stalled-again.jsonl")));
  QCOMPARE(dialogue.Exchange("AT{A}\r", "Prog HEX\r\n"), QByteArray("AT{A}\r\r\nProg HEX\r\n"));
  QElapsedTimer clock;
  clock.start();
  dialogue.Send(Image);
  QCOMPARE(dialogue.Exchange("AT\r", "Boot>"), QByteArray("AT\r\r\nBoot>"));
  QVERIFY2(clock.elapsed() >= 990, qPrintable(QString::number(clock.elapsed())));
  QCOMPARE(QString::fromLocal8Bit(replay.StandardError()), QString());
  QCOMPARE(replay.SavedUpload(), Image.left(800));
  const QStringList transcript = replay.Transcript();
  QVERIFY2(transcript.contains("-- reading stopped") && transcript.contains("-- reading resumed"),
           qPrintable(transcript.join('\n')));
}

void TestReplay::replay_serves_a_socket_line() {
  const QString path = m_dir.filePath(QStringLiteral("line.sock"));
  QProcess replay;
  replay.start(TSimProcess::Executable(), {"--socket", path, "--replay", m_original});
  QVERIFY(replay.waitForReadyRead(5000));
  QCOMPARE(replay.readLine().trimmed(), ("htmodemsim: " + path + " -> unix socket").toLocal8Bit());
  const QByteArray got = SocketExchange(path, "AT\r", 3000, m_answers[0]);
  QCOMPARE(got, m_answers[0]);
  replay.terminate();
  QVERIFY(replay.waitForFinished(5000));
  QCOMPARE(replay.readAllStandardError(), QByteArray());
}

void TestReplay::replay_refuses_a_damaged_capture() {
  QFile original(m_original);
  QVERIFY(original.open(QIODevice::ReadOnly));
  const QString path =
      WriteCapture(m_dir, QStringLiteral("damaged.jsonl"), original.readAll().chopped(2));
  QVERIFY(!path.isEmpty());
  QProcess replay;
  replay.start(TSimProcess::Executable(),
               {"--link", m_dir.filePath(QStringLiteral("unused")), "--replay", path});
  QVERIFY(replay.waitForFinished(5000));
  QCOMPARE(replay.exitCode(), 1);
  const QByteArray err = replay.readAllStandardError();
  QVERIFY2(QRegularExpression("^htmodemsim: --replay .*/damaged\\.jsonl: line \\d+ is cut short: "
                              "the capture is truncated\n$")
               .match(QString::fromLocal8Bit(err))
               .hasMatch(),
           err.constData());
  QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("unused"))));
}

QTEST_GUILESS_MAIN(TestReplay)
#include "tst_replay.moc"
