// A release with one byte changed never reaches the modem: copies of the demo program are
// damaged in each of their pieces, and for every copy the flash stops at its first extraction
// with the failure line, sends no boot-loader command and no upload, says "passed" for
// nothing, leaves no work file and ends with "Complete."; the program reports the damage at
// start-up too. That holds for a bit flipped where every record's checksum still holds, which
// only the release's digests see; a release without digests still flashes.

#include "E2eFixture.h"
#include "payload/FileIo.h"
#include "payload/Release.h"

using namespace e2e;

namespace {

// The demo program's pieces, measured back from its end as the trailer says.
struct TPieces {
  qsizetype size = 0;
  qsizetype sound = 0;
  qsizetype boot = 0;
  qsizetype main = 0;
  qsizetype trailer = 0;
  qsizetype bootLength = 0;
  qsizetype mainLength = 0;
};

TPieces Pieces(const QByteArray& program) {
  TTrailerBuffer buffer{};
  std::copy_n(
      reinterpret_cast<const std::uint8_t*>(program.constData()) + program.size() - TrailerSize,
      TrailerSize, buffer.begin());
  const TTrailerFields fields = ParseTrailer(buffer);
  TPieces p;
  p.size = program.size();
  p.trailer = p.size - TrailerSize;
  p.main = p.trailer - fields.MainLength;
  p.boot = p.main - fields.BootLength;
  p.sound = p.boot - SoundLength;
  p.bootLength = fields.BootLength;
  p.mainLength = fields.MainLength;
  return p;
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteProgram(const QString& path, const QByteArray& program) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(program) != program.size()) return false;
  file.close();
  return file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// The `nth` byte of the image, counted from its stream header on, whose bit 0x20 flipped
// changes the image's text and keeps every record's checksum (a hex letter in the other case,
// or a back-reference that copies other good records): the release check refuses it only for
// its digest. -1 when the image holds none.
qsizetype FlipOnlyTheDigestSees(const QString& path, TReleaseImage image, int nth) {
  QByteArray program = ReadFile(path);
  const TPieces p = Pieces(program);
  const qsizetype start = image == TReleaseImage::Boot ? p.boot : p.main;
  const qsizetype length = image == TReleaseImage::Boot ? p.bootLength : p.mainLength;
  QTemporaryDir scratch;
  const QString copy = scratch.filePath(QStringLiteral("htflash"));
  QFile patch(copy);
  if (!WriteProgram(copy, program) || !patch.open(QIODevice::ReadWrite)) return -1;
  TFile file = TFile::OpenRead(copy);
  TTrailerBuffer buffer{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(program.constData()) + p.trailer, TrailerSize,
              buffer.begin());
  const TTrailerFields fields = ParseTrailer(buffer);
  const TReleaseLayout layout =
      TReleaseLayout::Of(file, fields.BootLength, fields.MainLength, fields.Digests);
  for (qsizetype at = start + LZHeaderSize; at < start + length; ++at) {
    patch.seek(at);
    patch.putChar(char(program[at] ^ 0x20));
    patch.flush();
    const bool found = CheckImage(file, layout, image).Failure == ReleaseDigest;
    patch.seek(at);
    patch.putChar(program[at]);
    patch.flush();
    if (found && --nth == 0) return at;
  }
  return -1;
}

// Runs the program as the user would, without a display of its own, and returns what it said
// on standard error within its first seconds.
QString StartupReport(const QString& program, const QString& driveC) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), driveC);
  for (int n = 1; n <= 4; ++n)
    environment.insert(QStringLiteral("HTFLASH_COM%1").arg(n), driveC + QStringLiteral("/none"));
  process.setProcessEnvironment(environment);
  process.setReadChannel(QProcess::StandardError);
  process.start(program, {});
  QString said;
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 15000 && !said.contains(QLatin1String("Reinstall"))) {
    process.waitForReadyRead(200);
    said += QString::fromUtf8(process.readAllStandardError());
  }
  process.kill();
  process.waitForFinished(5000);
  return said;
}

}  // namespace

class TestDamagedRelease : public QObject {
  Q_OBJECT

 private slots:
  void damaged_copy_sends_nothing_data();
  void damaged_copy_sends_nothing();
  void release_without_digests_flashes_with_a_note();
};

void TestDamagedRelease::damaged_copy_sends_nothing_data() {
  QTest::addColumn<QString>("piece");  // where the changed byte lies
  QTest::addColumn<int>("offset");     // from the start of that piece
  QTest::addColumn<int>("flip");       // the bits changed
  QTest::addColumn<int>("code");       // the failure code logged
  // The changed bit's place in an image is found at run time: the "digest" rows take the
  // image's nth byte whose bit 0x20 only the digest sees.

  QTest::newRow("inside the boot image's coded data") << "boot mid" << 0 << 0x01 << -5;
  QTest::newRow("inside the main image's coded data") << "main mid" << 0 << 0x01 << -2;
  QTest::newRow("the boot stream header's expanded size") << "boot" << 13 << 0x01 << -2;
  QTest::newRow("the main stream header's signature") << "main" << 37 << 0x20 << -4;
  QTest::newRow("the trailer's boot length") << "trailer" << 0 << 0x01 << -4;
  QTest::newRow("the trailer's main length") << "trailer" << 4 << 0x02 << -4;
  QTest::newRow("the trailer's main length, third byte") << "trailer" << 6 << 0x01 << -4;
  QTest::newRow("at the cut: the boot image's last byte") << "boot end" << -1 << 0x10 << -5;
  QTest::newRow("at the cut: the main stream's first byte") << "main" << 0 << 0xFF << -4;
  QTest::newRow("the boot image, checksums kept") << "boot digest" << 1 << 0x20 << -8;
  QTest::newRow("the main image, checksums kept") << "main digest" << 1 << 0x20 << -8;
  QTest::newRow("the main image, checksums kept, further on") << "main digest" << 40 << 0x20 << -8;
}

void TestDamagedRelease::damaged_copy_sends_nothing() {
  QFETCH(QString, piece);
  QFETCH(int, offset);
  QFETCH(int, flip);
  QFETCH(int, code);

  TE2eRun run;
  QByteArray program = ReadFile(DemoProgram());
  QVERIFY(program.size() > SoundLength);
  const TPieces p = Pieces(program);
  qsizetype at = 0;
  if (piece == "boot mid") at = p.boot + p.bootLength / 2;
  if (piece == "main mid") at = p.main + p.mainLength / 2;
  if (piece == "boot") at = p.boot + offset;
  if (piece == "boot end") at = p.main + offset;
  if (piece == "main") at = p.main + offset;
  if (piece == "trailer") at = p.trailer + offset;
  if (piece.endsWith("digest")) {
    at = FlipOnlyTheDigestSees(DemoProgram(),
                               piece.startsWith("boot") ? TReleaseImage::Boot : TReleaseImage::Main,
                               offset);
    QVERIFY2(at >= 0, "no such byte in the image");
  }
  // The main stream's first byte is the length of its name: 0 makes the header invalid.
  program[at] = piece == "main" && offset == 0 ? '\0' : char(program[at] ^ flip);

  QTemporaryDir copies;
  const QString damaged = copies.filePath(QStringLiteral("htflash"));
  QVERIFY(WriteProgram(damaged, program));

  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  run.Show({damaged});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(run.Form().Button2->isEnabled());
  TStderrCapture err;
  const QStringList log = Flash(run);
  const QString why = err.Text();
  QCOMPARE(
      log,
      (QStringList{QStringLiteral("Flash data integrity check failed.  Failure code  %1").arg(code),
                   QStringLiteral("Complete.")}));
  VerifyClosed(run);
  QCOMPARE(run.Boxes.size(), qsizetype(0));
  // Only the country questions reached the modem: the release allows the U.K. and Germany,
  // and the modem is German.
  QCOMPARE(Commands(*sim).mid(2), (QStringList{"ATY14", "ATY14"}));
  QVERIFY(sim->SavedUpload().isEmpty());
  QCOMPARE(run.FilesLeft(), QStringList());
  if (code == ReleaseDigest) {
    const QString image = piece.startsWith("boot") ? "boot" : "main";
    QVERIFY2(why.contains(QStringLiteral("the %1 image of the release").arg(image)) &&
                 why.contains("digest"),
             qPrintable(why));
  }

  // The program says so when it starts, too.
  QTemporaryDir driveC;
  const QString said = StartupReport(damaged, driveC.path());
  QVERIFY2(said.contains(QLatin1String(
               "htflash: the flash utility's firmware release is missing or damaged")),
           qPrintable(said));
}

// A release made before the trailer kept digests (those bytes zero) flashes as it always did;
// standard error says that its images were checked by their checksums only.
void TestDamagedRelease::release_without_digests_flashes_with_a_note() {
  TE2eRun run;
  QByteArray program = ReadFile(DemoProgram());
  const TPieces p = Pieces(program);
  program.replace(p.trailer + DigestOffset, DigestAreaSize, QByteArray(DigestAreaSize, '\0'));
  QTemporaryDir copies;
  const QString older = copies.filePath(QStringLiteral("htflash"));
  QVERIFY(WriteProgram(older, program));

  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  run.Show({older});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  TStderrCapture err;
  const QStringList log = Flash(run);
  const QString said = err.Text();
  QCOMPARE(run.Boxes.size(), qsizetype(0));
  QCOMPARE(log.count(QStringLiteral("Flash file upload sent successfully.")), 2);
  VerifyClosed(run);
  QTemporaryDir scratch;
  const auto [boot, main] = ExpandedImages(older, scratch.path());
  QVERIFY(sim->SavedUpload() == boot + main);
  QVERIFY2(said.contains(QStringLiteral("carries no digests")), qPrintable(said));
}

HT_E2E_TEST_MAIN(TestDamagedRelease)
#include "tst_damaged_release.moc"
