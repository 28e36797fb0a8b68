// Upload of a HEX image to htmodemsim pacing the line at a given rate: the wall time against
// what the line can carry, and the processor time the utility spends meanwhile.
//
//   bench_upload --sim PATH/htmodemsim --rate BYTES_PER_SECOND [--hex FILE] [--limit RATIO]
//                [--no-capture]
//
// Without --hex an image of the demo main image's size is made up. The line is captured as a
// run captures it (the capturing layer, the upload kept as its length and digest, the file
// written on its own thread) unless --no-capture is given. Fails when wall time over line time
// exceeds RATIO (default 1.01) or processor time over wall time exceeds 0.03.

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>

#include "capture/CaptureWriter.h"
#include "capture/LineCapture.h"
#include "modem/AsciiProtocol.h"
#include "modem/ModemHost.h"
#include "modem/SerialLink.h"
#include "modem/Upload.h"

namespace {

constexpr qsizetype MadeUpImageSize = 519000;
constexpr int BenchPort = 1;
constexpr double CpuLimit = 0.03;

// A window that only keeps the last gauge value and notes the end.
class TQuietHost : public TModemHost {
 public:
  bool Finished = false;
  std::int64_t Gauge = 0;
  int Errors = 0;
  void LogEvent(const QString& text) override {
    if (text.contains(QLatin1String("did not complete"))) ++Errors;
  }
  void SetPortCaption(int, const QString&) override {}
  void TickPortBox(int) override {}
  void SetGaugeMax(std::int32_t) override {}
  void SetGaugeProgress(std::int64_t progress) override { Gauge = progress; }
  void EnableQuit() override { Finished = true; }
  void PlayWarningSound() override {}
  void ShowErrorBox(const QString&, const QString&) override {}
  void RemoveSoundFile() override {}
  void EndAfterRefusal() override {}
};

// Intel HEX text of 32-byte data records, about `size` bytes long.
QByteArray MadeUpImage(qsizetype size) {
  std::mt19937 random(7);
  QByteArray text;
  quint32 address = 0;
  while (text.size() + 77 + 13 <= size) {
    QByteArray record;
    record.append(char(32)).append(char(address >> 8)).append(char(address)).append('\0');
    for (int i = 0; i < 32; ++i) record.append(static_cast<char>(random() & 0xFF));
    quint8 sum = 0;
    for (const char c : record) sum = static_cast<quint8>(sum + static_cast<quint8>(c));
    record.append(static_cast<char>(static_cast<quint8>(-sum)));
    text += ':' + record.toHex().toUpper() + "\r\n";
    address = (address + 32) & 0xFFFF;
  }
  return text + ":00000001FF\r\n";
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int Fail(const char* why) {
  std::fprintf(stderr, "bench_upload: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString simPath, hexPath;
  double rate = 11520;
  double limit = 1.01;
  bool capturing = true;
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--no-capture")) {
      capturing = false;
      continue;
    }
    if (i + 1 >= args.size()) break;
    if (args[i] == QLatin1String("--sim")) simPath = args[i + 1];
    if (args[i] == QLatin1String("--hex")) hexPath = args[i + 1];
    if (args[i] == QLatin1String("--rate")) rate = args[i + 1].toDouble();
    if (args[i] == QLatin1String("--limit")) limit = args[i + 1].toDouble();
    ++i;
  }
  if (simPath.isEmpty() || rate <= 0)
    return Fail("usage: --sim PATH --rate N [--hex FILE] [--limit RATIO] [--no-capture]");

  QTemporaryDir dir;
  if (hexPath.isEmpty()) {
    hexPath = dir.filePath(QStringLiteral("~1~Z~6~2.$$$"));
    QFile f(hexPath);
    if (!f.open(QIODevice::WriteOnly)) return Fail("cannot write the made-up image");
    f.write(MadeUpImage(MadeUpImageSize));
  }
  const qint64 bytes = QFileInfo(hexPath).size();

  const QString link = dir.filePath(QStringLiteral("com1"));
  QProcess sim;
  sim.setProcessChannelMode(QProcess::ForwardedChannels);
  sim.start(simPath, {"--link", link, "--state", "boot", "--rate", QString::number(rate)});
  if (!sim.waitForStarted(5000)) return Fail("the simulator did not start");
  for (int i = 0; i < 500 && !QFileInfo::exists(link); ++i) QThread::msleep(10);
  qputenv("HTFLASH_COM1", QFile::encodeName(link));

  // The capture outlives the line that notes into it.
  const QString capturePath = dir.filePath(QStringLiteral("upload.capture.jsonl"));
  std::unique_ptr<TLineCapture> capture;
  if (capturing) {
    QString why;
    std::unique_ptr<TCaptureWriter> writer = TCaptureWriter::Create(capturePath, why);
    if (!writer) return Fail("cannot write the capture");
    capture = std::make_unique<TLineCapture>(std::move(writer), TCaptureHeader());
  }
  SerialLink serial;
  if (capture) serial.SetCaptures([&capture](const TLineAddress&) { return capture.get(); });
  TAsciiProtocol protocol(serial);
  TQuietHost host;
  const std::uint8_t debugMode = 0;
  TUpload upload(serial, protocol, host, debugMode);
  if (capture) {
    upload.Starting = [&capture](int, const QString& hexWorkFile) {
      QFile file(hexWorkFile);
      capture->BeginUpload(QStringLiteral("main"),
                           file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    };
  }

  QElapsedTimer wall;
  double cpuStart = 0;
  bool timing = false;
  qint64 finishMs = 0;
  QObject::connect(&protocol, &TAsciiProtocol::ProtocolStatus, [&](std::uint16_t o) {
    if (!timing) {
      // The first report comes as the transfer is set up, after the upload's own pause.
      timing = true;
      wall.start();
      cpuStart = CpuSeconds();
    }
    upload.ApdProtocol1ProtocolStatus(o);
  });
  QObject::connect(&protocol, &TAsciiProtocol::ProtocolError,
                   [&](std::int32_t e) { upload.ApdProtocol1ProtocolError(e); });
  QObject::connect(&protocol, &TAsciiProtocol::ProtocolFinish, [&](std::int32_t e) {
    finishMs = wall.elapsed();
    upload.ApdProtocol1ProtocolFinish(e);
  });

  serial.SetComNumber(BenchPort);
  serial.SetOpen(true);
  serial.SendString("AT{A}\r");
  if (serial.WaitForAnswer("Prog HEX", 36) != 1) return Fail("the boot loader did not take HEX");

  upload.StartUpload(2, hexPath, static_cast<std::int32_t>(bytes));
  while (!host.Finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  // The verdict comes once the simulator has read the last byte off the line.
  const int verdict = serial.WaitForAnswer("Program was successful^No RX data timeout", 1092);
  const double wallSeconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
  const double cpuSeconds = CpuSeconds() - cpuStart;
  serial.SetOpen(false);
  sim.terminate();
  sim.waitForFinished(5000);
  if (capture) capture->Finish();

  const double lineSeconds = static_cast<double>(bytes) / rate;
  const double wallRatio = wallSeconds / lineSeconds;
  const double cpuRatio = cpuSeconds / wallSeconds;
  const bool ok = verdict == 1 && host.Errors == 0 && host.Gauge == bytes && wallRatio <= limit &&
                  cpuRatio <= CpuLimit;
  std::printf(
      "rate %.0f B/s, %lld bytes, %s: line time %.3f s, wall %.3f s (finish event at %.3f s), "
      "cpu %.4f s\n  wall/line %.4f (limit %.2f)   cpu/wall %.4f (limit %.2f)   verdict %s   "
      "%s\n",
      rate, static_cast<long long>(bytes),
      capture ? qPrintable(QStringLiteral("captured in %1 bytes")
                               .arg(QString::number(QFileInfo(capturePath).size())))
              : "not captured",
      lineSeconds, wallSeconds, static_cast<double>(finishMs) / 1e3, cpuSeconds, wallRatio, limit,
      cpuRatio, CpuLimit, verdict == 1 ? "Program was successful" : "missing",
      ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
