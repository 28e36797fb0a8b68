// The release check on single images (stream or plain text, with and without the trailer's
// digests), and on the demo program with single bits flipped across both of its images.

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <map>

#include "WarningSoundFile.h"
#include "payload/FileIo.h"
#include "payload/LZ.h"
#include "payload/Release.h"
#include "payload/Trailer.h"

namespace {

std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray Stream(const QByteArray& text) {
  TLZHeader header;
  header.FileName = "IMAGE.HEX";
  header.Version = "0";
  return LZCompressBytes(Bytes(text), header);
}

TImageDigest DigestOf(const QByteArray& text) {
  return ImageDigestOf(QCryptographicHash::hash(text, QCryptographicHash::Sha256));
}

const QByteArray Record = ":080010004142434445464748C4\r\n";
const QByteArray EndRecord = ":00000001FF\r\n";
const QByteArray MainHex = Record.repeated(300) + EndRecord;
// The same data, one hex digit in another case: every checksum holds, the text differs.
const QByteArray OtherCase = [] {
  QByteArray text = MainHex;
  text[Record.size() * 7 + Record.indexOf("C4")] = 'c';
  return text;
}();

// Splitmix64: the same sample of positions on every run.
std::uint64_t NextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

class ReleaseTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(m_dir.isValid()); }

  void image_check_data() {
    QTest::addColumn<QByteArray>("image");         // as stored in the release
    QTest::addColumn<QByteArray>("digestOf");      // the text the trailer's digest is of
    QTest::addColumn<bool>("digests");             // the trailer keeps digests
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("fault");            // part of the explanation

    QTest::newRow("stream, its digest") << Stream(MainHex) << MainHex << true << 0 << "";
    QTest::newRow("stream, no digests kept") << Stream(MainHex) << QByteArray() << false << 0 << "";
    QTest::newRow("stream whose text differs only where checksums cannot see")
        << Stream(OtherCase) << MainHex << true << -8 << "the release's digest of it is";
    QTest::newRow("the same, no digests kept")
        << Stream(OtherCase) << QByteArray() << false << 0 << "";
    QTest::newRow("plain Intel HEX, copied unchanged by the expansion")
        << MainHex << QByteArray() << false << 0 << "";
    QTest::newRow("plain Intel HEX, its digest") << MainHex << MainHex << true << 0 << "";
    QTest::newRow("plain Intel HEX, another text's digest")
        << OtherCase << MainHex << true << -8 << "digest";
    QTest::newRow("plain end record alone, shorter than a stream header")
        << EndRecord << QByteArray() << false << 0 << "";
    QTest::newRow("plain text that is no Intel HEX")
        << QByteArray(4000, 'x') << QByteArray() << false << -4 << "no valid stream header";
    QTest::newRow("line ends after the end record")
        << Stream(MainHex + "\r\n\n\r\n") << QByteArray() << false << 0 << "";
    QTest::newRow("a line feed after the end record, plain")
        << MainHex + "\n" << QByteArray() << false << 0 << "";
    QTest::newRow("a space after the end record")
        << Stream(MainHex + "\r\n ") << QByteArray() << false << -5 << "after the end-of-file";
    QTest::newRow("a record after the end record")
        << Stream(MainHex + Record) << QByteArray() << false << -5 << "after the end-of-file";
    QTest::newRow("end of text mark after the end record")
        << Stream(MainHex + "\x1a") << QByteArray() << false << -5 << "after the end-of-file";
  }

  void image_check() {
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, digestOf);
    QFETCH(bool, digests);
    QFETCH(int, failure);
    QFETCH(QString, fault);

    std::optional<TImageDigests> kept;
    if (digests) kept = TImageDigests{{}, DigestOf(digestOf)};
    const QString path = WriteProgram(TestWarningSound(), QByteArray(), image, kept);
    TFile program = TFile::OpenRead(path);
    const TReleaseLayout layout =
        TReleaseLayout::Of(program, 0, static_cast<std::int32_t>(image.size()), kept);
    const TImageCheck check = CheckImage(program, layout, TReleaseImage::Main);
    QVERIFY2(check.Failure == failure, qPrintable(check.Fault));
    QVERIFY2(check.Fault.contains(fault), qPrintable(check.Fault));
    if (failure != 0) return;
    QCOMPARE(check.DigestMatched, digests);
    const bool packed = image.size() >= LZHeaderSize &&
                        ParseLZHeader(Bytes(image.left(LZHeaderSize))).has_value();
    QCOMPARE(check.Packed, packed);
    // What the expansion writes is what was checked.
    const QByteArray text = check.Packed ? LZDecodeBytes(Bytes(image).subspan(LZHeaderSize)) : image;
    QCOMPARE(check.ExpandedDigest, QCryptographicHash::hash(text, QCryptographicHash::Sha256));
  }

  // The start-up check: a release without digests is sound with a note; a sound the utility
  // dislikes is still reported there.
  void program_report_data() {
    QTest::addColumn<bool>("digests");
    QTest::addColumn<bool>("stereo");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("said");
    QTest::newRow("digests kept") << true << false << true << "";
    QTest::newRow("no digests") << false << false << true << "carries no digests";
    QTest::newRow("a stereo sound") << true << true << false << "2 channels";
  }

  void program_report() {
    QFETCH(bool, digests);
    QFETCH(bool, stereo);
    QFETCH(bool, ok);
    QFETCH(QString, said);
    QByteArray sound = TestWarningSound();
    if (stereo) sound[22] = 2;
    std::optional<TImageDigests> kept;
    if (digests) kept = TImageDigests{{}, DigestOf(MainHex)};
    const TReleaseReport report =
        CheckProgramRelease(WriteProgram(sound, QByteArray(), Stream(MainHex), kept));
    QCOMPARE(report.Ok, ok);
    const QString all = (report.Faults + report.Notes).join("; ");
    QVERIFY2(said.isEmpty() ? all.isEmpty() : all.contains(said), qPrintable(all));
  }

  // Every bit of at least 2,000 byte positions spread over both compressed images of the demo
  // program, one copy per flipped bit: a copy whose image expands to any other text is
  // refused. Each copy is the program file with the one byte changed in place; the check reads
  // it as a flash does.
  void flipped_bits_in_the_demo_images_never_pass_changed_text() {
    const QString demo = QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath("htflash");
    const QString path = m_dir.filePath("flipped");
    QFile::remove(path);
    QVERIFY(QFile::copy(demo, path));
    QFile patch(path);
    QVERIFY(patch.open(QIODevice::ReadWrite));
    TFile program = TFile::OpenRead(path);

    TTrailerBuffer trailer{};
    QVERIFY(program.Seek(-TrailerSize, SEEK_END));
    QCOMPARE(program.Read(trailer.data(), trailer.size()), trailer.size());
    const TTrailerFields fields = ParseTrailer(trailer);
    QVERIFY(fields.Digests);
    QVERIFY(fields.BootLength > 0 && fields.MainLength > 0);
    const TReleaseLayout layout =
        TReleaseLayout::Of(program, fields.BootLength, fields.MainLength, fields.Digests);
    const qint64 mainAt = layout.FileSize - TrailerSize - fields.MainLength;
    const qint64 bootAt = mainAt - fields.BootLength;
    std::map<TReleaseImage, QByteArray> sound;
    for (const TReleaseImage image : {TReleaseImage::Boot, TReleaseImage::Main}) {
      const TImageCheck check = CheckImage(program, layout, image);
      QVERIFY2(check.Ok() && check.DigestMatched, qPrintable(check.Fault));
      sound[image] = check.ExpandedDigest;
    }

    // One position in each of 2,048 equal stretches of the two images together.
    constexpr int Positions = 2048;
    const qint64 span = fields.BootLength + fields.MainLength;
    std::uint64_t random = 24;
    std::map<int, int> verdicts;  // failure code: copies
    int changedRefused = 0;
    for (int n = 0; n < Positions; ++n) {
      const qint64 stretch = span * n / Positions;
      const qint64 length = span * (n + 1) / Positions - stretch;
      const qint64 at = bootAt + stretch + qint64(NextRandom(random) % std::uint64_t(length));
      const TReleaseImage image = at < mainAt ? TReleaseImage::Boot : TReleaseImage::Main;
      QVERIFY(patch.seek(at));
      char original = 0;
      QVERIFY(patch.getChar(&original));
      for (int bit = 0; bit < 8; ++bit) {
        QVERIFY(patch.seek(at));
        QVERIFY(patch.putChar(char(original ^ (1 << bit))));
        QVERIFY(patch.flush());
        const TImageCheck check = CheckImage(program, layout, image);
        ++verdicts[check.Failure];
        if (check.Ok())
          QVERIFY2(check.ExpandedDigest == sound[image],
                   qPrintable(QStringLiteral("byte %1 of the %2 image, bit %3: the text changed "
                                             "and the check passed it")
                                  .arg(at - (image == TReleaseImage::Main ? mainAt : bootAt))
                                  .arg(ImageName(image))
                                  .arg(bit)));
        else if (check.Failure == ReleaseDigest)
          ++changedRefused;
      }
      QVERIFY(patch.seek(at));
      QVERIFY(patch.putChar(original));
    }
    QVERIFY(patch.flush());
    QString tally;
    for (const auto& [code, copies] : verdicts) tally += QStringLiteral(" %1: %2").arg(code).arg(copies);
    qInfo("%d copies; verdicts by failure code:%s", Positions * 8, qPrintable(tally));
    // Damage that only the digest catches exists in such a sample, or the test proves little.
    QVERIFY(changedRefused > 0);
  }

 private:
  // The test program itself stands for the executable image; then the release.
  QString WriteProgram(const QByteArray& sound, const QByteArray& boot, const QByteArray& main,
                       const std::optional<TImageDigests>& digests) {
    TTrailerFields fields;
    fields.BootLength = static_cast<std::int32_t>(boot.size());
    fields.MainLength = static_cast<std::int32_t>(main.size());
    fields.Digests = digests;
    const TTrailerBuffer trailer = EncodeTrailer(fields);
    const QString path = m_dir.filePath("program");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write program");
    file.write(ReadAll(QCoreApplication::applicationFilePath()));
    file.write(sound);
    file.write(boot);
    file.write(main);
    file.write(reinterpret_cast<const char*>(trailer.data()), TrailerSize);
    return path;
  }

  QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(ReleaseTest)
#include "tst_release.moc"
