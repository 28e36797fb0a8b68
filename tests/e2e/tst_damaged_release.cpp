// A release with one byte changed never reaches the modem: copies of the demo program are
// damaged in each of their pieces, and for every copy the flash stops at its first extraction
// with the failure line, sends no boot-loader command and no upload, says "passed" for
// nothing, leaves no work file and ends with "Complete."; the program reports the damage at
// start-up too.

#include "E2eFixture.h"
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
};

void TestDamagedRelease::damaged_copy_sends_nothing_data() {
  QTest::addColumn<QString>("piece");  // where the changed byte lies
  QTest::addColumn<int>("offset");     // from the start of that piece
  QTest::addColumn<int>("flip");       // the bits changed
  QTest::addColumn<int>("code");       // the failure code logged

  QTest::newRow("inside the boot image's coded data") << "boot mid" << 0 << 0x01 << -5;
  QTest::newRow("inside the main image's coded data") << "main mid" << 0 << 0x01 << -2;
  QTest::newRow("the boot stream header's expanded size") << "boot" << 13 << 0x01 << -2;
  QTest::newRow("the main stream header's signature") << "main" << 37 << 0x20 << -4;
  QTest::newRow("the trailer's boot length") << "trailer" << 0 << 0x01 << -4;
  QTest::newRow("the trailer's main length") << "trailer" << 4 << 0x02 << -4;
  QTest::newRow("the trailer's main length, third byte") << "trailer" << 6 << 0x01 << -4;
  QTest::newRow("the sound's RIFF header") << "sound" << 8 << 0x01 << -7;
  QTest::newRow("at the cut: the boot image's last byte") << "boot end" << -1 << 0x10 << -5;
  QTest::newRow("at the cut: the main stream's first byte") << "main" << 0 << 0xFF << -4;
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
  if (piece == "sound") at = p.sound + offset;
  // The main stream's first byte is the length of its name: 0 makes the header invalid.
  program[at] = piece == "main" && offset == 0 ? '\0' : char(program[at] ^ flip);

  QTemporaryDir copies;
  const QString damaged = copies.filePath(QStringLiteral("htflash"));
  {
    QFile file(damaged);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(program), program.size());
    file.close();
    QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
  }

  TSimProcess* sim = run.AttachSim(1, {});
  QVERIFY(sim);
  run.Show({damaged});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionTimeoutMs);
  QVERIFY(run.Form().Button2->isEnabled());
  const QStringList log = Flash(run);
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

  // The program says so when it starts, too.
  QTemporaryDir driveC;
  const QString said = StartupReport(damaged, driveC.path());
  QVERIFY2(said.contains(QLatin1String(
               "htflash: the flash utility's firmware release is missing or damaged")),
           qPrintable(said));
}

HT_E2E_TEST_MAIN(TestDamagedRelease)
#include "tst_damaged_release.moc"
