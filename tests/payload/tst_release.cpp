// The release check on single images (stream or plain text, with and without the trailer's
// digests), and on the demo program with single bits flipped across both of its images.

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <algorithm>
#include <map>
#include <thread>
#include <vector>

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

TTrailerBuffer TrailerOf(const QByteArray& program) {
  TTrailerBuffer trailer{};
  if (program.size() >= TrailerSize)
    std::copy_n(program.constEnd() - TrailerSize, TrailerSize, trailer.begin());
  return trailer;
}

struct TFlipTally {
  std::map<int, int> Verdicts;  // copies by failure code
  QStringList Faults;           // changed texts that were passed, and troubles
};

// The sound image texts' SHA-256, boot and main.
using TSoundTexts = std::map<TReleaseImage, QByteArray>;

// Flips each bit of each byte at `positions` of the program file `path` in turn, the bytes
// taken `stride` apart from `first`, and checks the image that holds it; the text a passed copy
// expands to must be the sound one.
void FlipEveryBit(const QString& path, const TTrailerFields& fields, qint64 mainAt,
                  const TSoundTexts& sound, const std::vector<qint64>& positions, std::size_t first,
                  std::size_t stride, TFlipTally& tally) {
  QFile patch(path);
  if (!patch.open(QIODevice::ReadWrite)) {
    tally.Faults << QStringLiteral("%1 cannot be changed").arg(path);
    return;
  }
  TFile program = TFile::OpenRead(path);
  const TReleaseLayout layout =
      TReleaseLayout::Of(program, fields.BootLength, fields.MainLength, fields.Digests);
  for (std::size_t n = first; n < positions.size(); n += stride) {
    const qint64 at = positions[n];
    const TReleaseImage image = at < mainAt ? TReleaseImage::Boot : TReleaseImage::Main;
    const qint64 imageAt = image == TReleaseImage::Main ? mainAt : mainAt - fields.BootLength;
    char original = 0;
    patch.seek(at);
    patch.getChar(&original);
    for (int bit = 0; bit < 8; ++bit) {
      patch.seek(at);
      patch.putChar(char(original ^ (1 << bit)));
      patch.flush();
      const TImageCheck check = CheckImage(program, layout, image);
      ++tally.Verdicts[check.Failure];
      if (check.Ok() && check.ExpandedDigest != sound.at(image))
        tally.Faults << QStringLiteral(
                            "byte %1 of the %2 image, bit %3: the text changed and "
                            "the check passed it")
                            .arg(at - imageAt)
                            .arg(ImageName(image))
                            .arg(bit);
    }
    patch.seek(at);
    patch.putChar(original);
    patch.flush();
  }
}

}  // namespace

class ReleaseTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(m_dir.isValid()); }

  void image_check_data() {
    QTest::addColumn<QByteArray>("image");     // as stored in the release
    QTest::addColumn<QByteArray>("digestOf");  // the text the trailer's digest is of
    QTest::addColumn<bool>("digests");         // the trailer keeps digests
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("fault");  // part of the explanation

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
    QTest::newRow("a line feed after the end record, plain") << MainHex + "\n"
                                                             << QByteArray() << false << 0 << "";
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
    const bool packed =
        image.size() >= LZHeaderSize && ParseLZHeader(Bytes(image.left(LZHeaderSize))).has_value();
    QCOMPARE(check.Packed, packed);
    // What the expansion writes is what was checked.
    const QByteArray text =
        check.Packed ? LZDecodeBytes(Bytes(image).subspan(LZHeaderSize)) : image;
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

  // Every bit of 2,000 byte positions spread over both compressed images of the demo program,
  // one copy per flipped bit: a copy whose image expands to any other text is refused. Each
  // copy is a program file with the one byte changed in place, checked as a flash checks it;
  // the positions are shared among as many workers as there are processors.
  void flipped_bits_in_the_demo_images_never_pass_changed_text() {
    const QString demo = QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath("htflash");
    const TTrailerFields fields = ParseTrailer(TrailerOf(ReadAll(demo)));
    QVERIFY(fields.Digests);
    QVERIFY(fields.BootLength > 0 && fields.MainLength > 0);
    const qint64 mainAt = QFileInfo(demo).size() - TrailerSize - fields.MainLength;
    const qint64 bootAt = mainAt - fields.BootLength;

    // One position in each of 2,000 equal stretches of the two images together.
    constexpr int Positions = 2000;
    const qint64 span = fields.BootLength + fields.MainLength;
    std::uint64_t random = 24;
    std::vector<qint64> positions;
    for (int n = 0; n < Positions; ++n) {
      const qint64 stretch = span * n / Positions;
      const qint64 length = span * (n + 1) / Positions - stretch;
      positions.push_back(bootAt + stretch + qint64(NextRandom(random) % std::uint64_t(length)));
    }

    TSoundTexts sound;
    {
      TFile program = TFile::OpenRead(demo);
      const TReleaseLayout layout =
          TReleaseLayout::Of(program, fields.BootLength, fields.MainLength, fields.Digests);
      for (const TReleaseImage image : {TReleaseImage::Boot, TReleaseImage::Main}) {
        const TImageCheck check = CheckImage(program, layout, image);
        QVERIFY2(check.Ok() && check.DigestMatched, qPrintable(check.Fault));
        sound[image] = check.ExpandedDigest;
      }
    }

    const auto workers = std::size_t(std::max(1, QThread::idealThreadCount()));
    std::vector<TFlipTally> tallies(workers);
    QStringList copies;
    for (std::size_t w = 0; w < workers; ++w) {
      copies << m_dir.filePath(QStringLiteral("flipped%1").arg(w));
      QFile::remove(copies.last());
      QVERIFY(QFile::copy(demo, copies.last()));
    }
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        FlipEveryBit(copies[qsizetype(w)], fields, mainAt, sound, positions, w, workers,
                     tallies[w]);
      });
    }
    for (std::thread& thread : threads) thread.join();

    TFlipTally all;
    for (const TFlipTally& tally : tallies) {
      for (const auto& [code, copies] : tally.Verdicts) all.Verdicts[code] += copies;
      all.Faults << tally.Faults;
    }
    QString verdicts;
    int checked = 0;
    for (const auto& [code, count] : all.Verdicts) {
      verdicts += QStringLiteral(" %1: %2").arg(code).arg(count);
      checked += count;
    }
    qInfo("%d copies; verdicts by failure code:%s", checked, qPrintable(verdicts));
    QCOMPARE(checked, Positions * 8);
    QVERIFY2(all.Faults.isEmpty(), qPrintable(all.Faults.join('\n')));
    // Damage that only the digest sees is in such a sample, or the test proves little.
    QVERIFY(all.Verdicts[ReleaseDigest] > 0);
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
