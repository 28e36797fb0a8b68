#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include "HexText.h"
#include "RecordingHost.h"
#include "SimCommands.h"
#include "messages/MessageTable.h"
#include "modem/AsciiProtocol.h"
#include "modem/SerialLink.h"
#include "modem/Upload.h"

namespace {

const QString FlashingBoot = QStringLiteral("Flashing boot code...");
const QString UploadSent = QStringLiteral("Flash file upload sent successfully.");
const QString UploadFailed = QStringLiteral("Flash file upload did not complete successfully.");
const QByteArray VerdictAnswers = "Program was successful^No RX data timeout";
constexpr int Port = 4;

// The window's side of an upload: the link, the sender and the handlers wired as the main
// window wires them.
struct TRig {
  SerialLink link;
  TRecordingHost host{&link};
  TAsciiProtocol protocol{link};
  std::uint8_t debugMode = 0;
  TUpload upload{link, protocol, host, debugMode};
  int finishes = 0;

  TRig() {
    // The sequencer leads on to the image's verdict.
    upload.Ended = [this](int image) {
      host.Calls << QStringLiteral("ended: image %1").arg(image);
    };
    QObject::connect(&protocol, &TAsciiProtocol::ProtocolStatus,
                     [this](std::uint16_t o) { upload.ApdProtocol1ProtocolStatus(o); });
    QObject::connect(&protocol, &TAsciiProtocol::ProtocolError,
                     [this](std::int32_t e) { upload.ApdProtocol1ProtocolError(e); });
    QObject::connect(&protocol, &TAsciiProtocol::ProtocolFinish, [this](std::int32_t e) {
      ++finishes;
      upload.ApdProtocol1ProtocolFinish(e);
    });
    QObject::connect(&link, &SerialLink::TriggerAvail,
                     [this](std::uint16_t n) { upload.ApdComPort1TriggerAvail(n); });
    QObject::connect(&link, &SerialLink::TriggerData,
                     [this](std::uint16_t h) { upload.ApdComPort1TriggerData(h); });
  }

  void OpenPort() {
    link.SetComNumber(Port);
    link.SetOpen(true);
  }

  // The boot loader waits for HEX text.
  bool StartProgramming() {
    link.SendString("AT{A}\r");
    return link.WaitForAnswer("Prog HEX", 36) == 1;
  }

  bool WaitForFinish(int ms) {
    return QTest::qWaitFor([this] { return finishes > 0; }, ms);
  }
};

// A finished work file: read-only, as the expansion leaves it.
QString WriteWorkFile(const QTemporaryDir& dir, const QByteArray& text) {
  const QString path = dir.filePath(QStringLiteral("~1~Z~6~X.$$$"));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(text);
  f.close();
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
  return path;
}

// A pseudo-terminal whose other end the test holds itself: it writes what the modem says and
// reads the upload only when told to.
class TTestLine {
 public:
  TTestLine() {
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0) m_path = name;
  }
  ~TTestLine() {
    m_notifier.reset();
    if (m_master >= 0) ::close(m_master);
    if (m_slave >= 0) ::close(m_slave);
  }
  TTestLine(const TTestLine&) = delete;
  TTestLine& operator=(const TTestLine&) = delete;

  QString Path() const { return m_path; }
  void Say(const QByteArray& text) const {
    QVERIFY(::write(m_master, text.constData(), static_cast<size_t>(text.size())) == text.size());
  }
  // From now on reads everything the link sends.
  void Drain() {
    m_notifier = std::make_unique<QSocketNotifier>(m_master, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
      char buffer[4096];
      const ssize_t n = ::read(m_master, buffer, sizeof buffer);
      if (n > 0) Received += n;
    });
  }
  qint64 Received = 0;

 private:
  int m_master = -1;
  int m_slave = -1;
  QString m_path;
  std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace

class tst_Upload : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { LanguageIndex = 1; }
  void upload_sends_the_file_exactly_data();
  void upload_sends_the_file_exactly();
  void upload_of_a_file_that_cannot_be_read_data();
  void upload_of_a_file_that_cannot_be_read();
  void upload_over_a_line_that_drops();
  void echo_in_debug_mode_logs_lines_of_five_or_more_data();
  void echo_in_debug_mode_logs_lines_of_five_or_more();
};

void tst_Upload::upload_sends_the_file_exactly_data() {
  QTest::addColumn<int>("size");
  QTest::addColumn<int>("image");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<int>("reports");  // three at the start, one per block, one at the end

  QTest::newRow("empty file") << 0 << 1 << QStringList{} << 4;
  QTest::newRow("one full block") << 8191 << 2 << QStringList{} << 5;
  QTest::newRow("one block and one byte") << 8192 << 1 << QStringList{} << 6;
  // Long enough for timed reports as well.
  QTest::newRow("several blocks on a slow line")
      << 40000 << 2 << QStringList{"--rate", "25000"} << -1;
}

void tst_Upload::upload_sends_the_file_exactly() {
  QFETCH(int, size);
  QFETCH(int, image);
  QFETCH(QStringList, options);
  QFETCH(int, reports);

  TSimProcess sim(QStringList{"--state", "boot"} + options);
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(Port);
  QTemporaryDir dir;
  const QByteArray text = HexText(size);
  QCOMPARE(text.size(), size);
  const QString path = WriteWorkFile(dir, text);
  TRig r;
  r.OpenPort();
  QVERIFY(r.StartProgramming());

  r.upload.StartUpload(image, path, size);
  QCOMPARE(r.host.Calls, QStringList{QStringLiteral("gauge max: %1").arg(size)});
  QVERIFY(r.WaitForFinish(30000));
  if (size > 0) QVERIFY(r.link.WaitForAnswer(VerdictAnswers, 36) != 0);
  QTest::qWait(100);

  QCOMPARE(r.finishes, 1);
  QCOMPARE(r.host.Log, QStringList{UploadSent});
  const QString ended = QStringLiteral("ended: image %1").arg(image);
  QCOMPARE(r.host.Effects().mid(1), (QStringList{ended, "quit enabled"}));
  QCOMPARE(r.protocol.BytesTransmitted(), qint64{size});

  // The gauge follows the bytes that went out: nothing before the first block, never back,
  // never past its maximum, and full only once the output buffer has emptied.
  const QList<std::int64_t>& gauge = r.host.GaugeHistory;
  if (reports >= 0) QCOMPARE(gauge.size(), reports);
  QVERIFY(gauge.size() >= 4);
  QCOMPARE(gauge.mid(0, 3), (QList<std::int64_t>{0, 0, 0}));
  for (qsizetype i = 0; i < gauge.size(); ++i) {
    QVERIFY(gauge[i] <= size);
    if (i > 0) QVERIFY(gauge[i] >= gauge[i - 1]);
    if (size > 0 && gauge[i] == size) QVERIFY(r.host.GaugeWhileBufferEmpty[i]);
  }
  QCOMPARE(gauge.last(), qint64{size});
  if (size > 16384) QVERIFY(gauge.count(qint64{size}) < gauge.size() - 4);

  // Stray end and error reports after the upload change nothing.
  const QStringList before = r.host.Calls;
  r.upload.ApdProtocol1ProtocolError(TAsciiProtocol::ecTimeout);
  r.upload.ApdProtocol1ProtocolFinish(0);
  QCOMPARE(r.host.Calls, before);

  r.link.SetOpen(false);
  QCOMPARE(sim.SavedUpload(), text);
}

void tst_Upload::upload_of_a_file_that_cannot_be_read_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<int>("image");

  QTest::newRow("missing work file") << QStringLiteral("/nonexistent/~1~Z~6~X.$$$") << 1;
  QTest::newRow("work file named in other letter case") << QStringLiteral("lower") << 1;
  // Opens, but every read fails with an I/O error.
  QTest::newRow("unreadable work file") << QStringLiteral("/proc/self/mem") << 2;
}

void tst_Upload::upload_of_a_file_that_cannot_be_read() {
  QFETCH(QString, path);
  QFETCH(int, image);

  TSimProcess sim({"--state", "boot"});
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(Port);
  QTemporaryDir dir;
  if (path == QLatin1String("lower")) {
    WriteWorkFile(dir, HexText(100));
    path = dir.filePath(QStringLiteral("~1~z~6~x.$$$"));
  }
  TRig r;
  r.OpenPort();

  r.upload.StartUpload(image, path, 100);
  const QString ended = QStringLiteral("ended: image %1").arg(image);
  QVERIFY(r.WaitForFinish(5000));
  QTest::qWait(50);

  QCOMPARE(r.finishes, 1);
  QCOMPARE(r.host.Calls,
           (QStringList{"gauge max: 100", "log: " + UploadFailed, ended, ended, "quit enabled"}));
  QCOMPARE(r.host.Gauge, 0);
}

void tst_Upload::upload_over_a_line_that_drops() {
  TSimProcess sim({"--state", "boot", "--drop-after", "5000", "--rate", "50000"});
  QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
  sim.MapToCom(Port);
  QTemporaryDir dir;
  const QByteArray text = HexText(60000);
  const QString path = WriteWorkFile(dir, text);
  TRig r;
  r.OpenPort();
  QVERIFY(r.StartProgramming());

  r.upload.StartUpload(1, path, static_cast<std::int32_t>(text.size()));
  QVERIFY(r.WaitForFinish(70000));
  QTest::qWait(100);

  // Reported as failed once, never as sent; the sequencer goes on to the verdict.
  QCOMPARE(r.finishes, 1);
  QCOMPARE(r.host.Calls,
           (QStringList{QStringLiteral("gauge max: %1").arg(text.size()), "log: " + UploadFailed,
                        "ended: image 1", "ended: image 1", "quit enabled"}));
  QVERIFY(r.host.Gauge < text.size());
  QCOMPARE(sim.SavedUpload(), text.left(5000));
}

void tst_Upload::echo_in_debug_mode_logs_lines_of_five_or_more_data() {
  QTest::addColumn<bool>("debug");
  QTest::newRow("debug mode") << true;
  QTest::newRow("normal mode") << false;
}

void tst_Upload::echo_in_debug_mode_logs_lines_of_five_or_more() {
  QFETCH(bool, debug);

  TTestLine line;
  QVERIFY(!line.Path().isEmpty());
  MapComTo(Port, line.Path());
  QTemporaryDir dir;
  // More than the pseudo-terminal holds, so the upload waits until the test reads it.
  const QByteArray text = HexText(60000);
  const QString path = WriteWorkFile(dir, text);
  TRig r;
  r.debugMode = debug ? 1 : 0;
  r.OpenPort();

  r.upload.StartUpload(1, path, static_cast<std::int32_t>(text.size()));
  QTest::qWait(200);
  line.Say("ABC\r");
  QTest::qWait(200);
  line.Say("ABCD\r");
  QTest::qWait(200);
  const QStringList during = r.host.Log;
  QCOMPARE(r.finishes, 0);

  line.Drain();
  QVERIFY(r.WaitForFinish(20000));
  // Once the upload has ended, nothing more is echoed.
  line.Say("WXYZQ\r");
  QTest::qWait(200);

  if (debug) {
    QCOMPARE(during, (QStringList{FlashingBoot, "ABCD\r"}));
    QCOMPARE(r.host.Log, (QStringList{FlashingBoot, "ABCD\r", UploadSent}));
  } else {
    QCOMPARE(during, QStringList{});
    QCOMPARE(r.host.Log, QStringList{UploadSent});
    // Outside debug mode what the modem said waits for the next answer wait.
    QCOMPARE(r.link.InBuffUsed(), 15);
  }
  QCOMPARE(line.Received, qint64{text.size()});
}

QTEST_GUILESS_MAIN(tst_Upload)
#include "tst_upload.moc"
