/*
 * Runs a compressed stream format through its decoder, encoder and file-level calls and compares
 * the results byte for byte. The lower layer works in memory: coded bytes go to a decoder in
 * blocks, a callback collects the output, and the result is compared after the closing call. The
 * upper layer works on files in a temporary folder, where a header in front of the coded bytes
 * supplies the name, sizes, date and signature. Small hand-written streams pin the format's
 * corners, while generated and demo data exercise encoding and decoding together.
 */
#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "messages/Errors.h"
#include "payload/FileIo.h"
#include "payload/LZ.h"

namespace {

// The span points into the array and owns nothing, so the array must outlive it and stay
// unmodified while it is used.
std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

// A file that cannot be opened gives the same empty array as an empty file, which is why a test
// that depends on real content checks for emptiness first.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The check macros return from this helper alone: a failure is recorded, but the calling test goes
// on. The file closes when the helper ends, so its bytes are on hand for whatever opens the path
// next.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  QCOMPARE(file.write(bytes), bytes.size());
}

// 14 May 2003, 10:22:36 local time, packed as stream headers hold it.
constexpr std::uint32_t SampleFileDate =
    (23U << 9 | 5U << 5 | 14U) << 16 | (10U << 11 | 22U << 5 | 18U);

// The expanded size is stored as 0 although the streams built on this header hold three bytes of
// text. A result of 3 from the expansion therefore comes from the coded data and not from this
// field.
QByteArray Header(const QByteArray& name = "IMAGE.HEX", std::uint32_t fileDate = SampleFileDate) {
  TLZHeader header;
  header.FileName = name;
  header.ExpandedSize = 0;
  header.FileDate = fileDate;
  header.Version = "0";
  const auto bytes = EncodeLZHeader(header);
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), LZHeaderSize);
}

// Firmware-like binary: zero runs (which match the ring's initial zeros), repeated words and
// noise, so that all reference kinds occur.
QByteArray SampleBinary(int size) {
  QByteArray data;
  // A fixed seed makes the same bytes on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  while (data.size() < size) {
    state = state * 1103515245U + 12345U;
    // The top three bits choose the case: one value in eight gives a run of 0 to 63 zeros, two
    // give a repeat, and the other five give a single noise byte.
    switch (state >> 29) {
      case 0:
        data.append(int(state >> 20 & 63), '\0');
        break;
      case 1:
      case 2:
        // Repeats the last 3 to 34 bytes. Three is the shortest reference the format can express,
        // and lengths above 18 need more than one. While less data exists, right() returns all
        // there is.
        data.append(data.right(int(state >> 16 & 31) + 3));
        break;
      default:
        data.append(char(state >> 16));
    }
  }
  // The last append may overshoot, so the surplus is cut off to give exactly the size asked for.
  return data.left(size);
}

}  // namespace

class LzTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this before each test function and each of its data rows; if it fails, that test
  // is not run.
  void init() { QVERIFY(m_dir.isValid()); }

  void decode_handles_format_corners_data() {
    QTest::addColumn<QByteArray>("coded");
    QTest::addColumn<QByteArray>("expanded");

    // A flag byte leads each group of up to eight items, read from its lowest bit: 1 is a literal
    // byte, 0 a two-byte reference. Here 07 is binary 111, so 41, 42 and 43 are literals and the
    // data ends there.
    QTest::newRow("empty coded data") << QByteArray() << QByteArray();
    QTest::newRow("literals") << QByteArray::fromHex("07414243") << QByteArray("ABC");
    QTest::newRow("unwritten ring positions give zeros")
        << QByteArray::fromHex("000000") << QByteArray(3, '\0');
    // The first byte and the high half of the second form the ring position, and the low half plus
    // 3 is the length. For 10 ff that is position F10 hex and 15 + 3 = 18 bytes, all still
    // unwritten.
    QTest::newRow("longest reference, 18 bytes")
        << QByteArray::fromHex("0010ff") << QByteArray(18, '\0');
    // Writing starts at ring position 4078, FEE hex, where the literal A goes. The reference ee f2
    // copies 2 + 3 = 5 bytes from there, reading bytes the same copy has just written, so copying
    // must go byte by byte.
    QTest::newRow("one byte behind repeats the last byte")
        << QByteArray::fromHex("0141eef2") << QByteArray("AAAAAA");
    QTest::newRow("two bytes behind repeats the last two")
        << QByteArray::fromHex("034142eef3") << QByteArray("ABABABAB");
    // 18 literals fill 4,078 to 4,095; the write index wraps to 0, and a copy from 4,090
    // runs past 4,095 into the bytes it has just written at 0 to 5.
    QTest::newRow("positions wrap past 4095")
        << QByteArray::fromHex("ff6162636465666768ff696a6b6c6d6e6f70037172faf7")
        << QByteArray("abcdefghijklmnopqrmnopqrmnop");
    QTest::newRow("write index wrapped, reference to 4078")
        << QByteArray::fromHex("ff6162636465666768ff696a6b6c6d6e6f70037172eef0")
        << QByteArray("abcdefghijklmnopqrabc");
    // The flag byte announces eight literals but only two follow; the end of input closes the
    // group without an error.
    QTest::newRow("ends inside a group") << QByteArray::fromHex("ff4142") << QByteArray("AB");
    QTest::newRow("ends after a flag byte")
        << QByteArray::fromHex("ff4142434445464748ff") << QByteArray("ABCDEFGH");
    // A reference with only its first byte present yields nothing, and what was decoded before it
    // is kept.
    QTest::newRow("ends inside a reference") << QByteArray::fromHex("0141ee") << QByteArray("A");
    QTest::newRow("ends inside the first reference") << QByteArray::fromHex("00ee") << QByteArray();
  }

  void decode_handles_format_corners() {
    QFETCH(QByteArray, coded);
    QFETCH(QByteArray, expanded);
    QCOMPARE(LZDecodeBytes(Bytes(coded)), expanded);
    // The same data fed one byte at a time, as block edges of the input cut it.
    QByteArray out;
    // The decoder hands over its output in blocks of its own choosing, so the callback appends and
    // the comparison waits until after Finish.
    TLZDecoder decoder([&out](std::span<const std::uint8_t> block) {
      out.append(reinterpret_cast<const char*>(block.data()), qsizetype(block.size()));
    });
    for (const std::uint8_t byte : Bytes(coded)) decoder.Feed(std::span(&byte, 1));
    decoder.Finish();
    QCOMPARE(out, expanded);
  }

  void encode_round_trips_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("zeros only") << QByteArray(100000, '\0');
    QTest::newRow("firmware-like binary") << SampleBinary(300000);
    QTest::newRow("demo boot image") << ReadAll(HT_DEMO_DIR "/STB0210.HEX");
  }

  void encode_round_trips() {
    QFETCH(QByteArray, data);
    const QByteArray coded = LZEncodeBytes(Bytes(data));
    QCOMPARE(LZDecodeBytes(Bytes(coded)), data);
    // Expansion in uneven pieces crosses every kind of item boundary.
    QByteArray out;
    TLZDecoder decoder([&out](std::span<const std::uint8_t> block) {
      out.append(reinterpret_cast<const char*>(block.data()), qsizetype(block.size()));
    });
    const auto all = Bytes(coded);
    // The pieces are 1, 2, up to 7 bytes long, then 1 again. The position advances by the current
    // step before the step changes, and the min keeps the last piece inside the data.
    for (std::size_t at = 0, step = 1; at < all.size(); at += step, step = step % 7 + 1)
      decoder.Feed(all.subspan(at, std::min(step, all.size() - at)));
    decoder.Finish();
    QCOMPARE(out, data);
    QCOMPARE(decoder.Produced(), data.size());
  }

  void files_round_trip_demo_images_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("main") << "STM0407.HEX";
    QTest::newRow("boot") << "STB0210.HEX";
  }

  void files_round_trip_demo_images() {
    QFETCH(QString, name);
    const QString source = QStringLiteral(HT_DEMO_DIR "/") + name;
    const QString packed = m_dir.filePath(name + ".lz");
    const QString expanded = m_dir.filePath(name);
    const QByteArray original = ReadAll(source);
    QVERIFY(!original.isEmpty());

    LZObj compress(source, packed);
    const std::int32_t streamSize = compress.Compress();
    const QByteArray stream = ReadAll(packed);
    // The count returned by Compress covers the whole stream, header included, whereas the
    // header's own compressed size leaves the header out.
    QCOMPARE(stream.size(), streamSize);
    const auto header = ParseLZHeader(Bytes(stream));
    QVERIFY(header);
    QCOMPARE(QString::fromLatin1(header->FileName), name);
    QCOMPARE(header->Version, QByteArray("0"));
    QCOMPARE(header->ExpandedSize, original.size());
    QCOMPARE(header->CompressedSize, stream.size() - LZHeaderSize);

    LZObj expand(packed, expanded);
    QCOMPARE(expand.Decompress(), original.size());
    QCOMPARE(ReadAll(expanded), original);
    // The expanded file carries the original's time, to the two seconds FAT keeps.
    const qint64 want = QFileInfo(source).lastModified().toSecsSinceEpoch();
    QVERIFY(qAbs(QFileInfo(expanded).lastModified().toSecsSinceEpoch() - want) <= 2);
  }

  void expansion_takes_time_from_header() {
    const QString in = m_dir.filePath("dated.lz");
    const QString out = m_dir.filePath("dated.hex");
    WriteAll(in, Header() + QByteArray::fromHex("07414243"));
    QCOMPARE(LZObj(in, out).Decompress(), 3);
    QCOMPARE(ReadAll(out), QByteArray("ABC"));
    // The date's year field counts from 1980, so 23 is 2003, and the seconds field counts in twos,
    // so 18 is 36. An even second is needed for an exact match.
    QCOMPARE(QFileInfo(out).lastModified(), QDateTime(QDate(2003, 5, 14), QTime(10, 22, 36)));
  }

  void invalid_header_copies_input_data() {
    QTest::addColumn<QByteArray>("input");
    const QByteArray valid = Header() + QByteArray::fromHex("07414243");
    // The signature occupies bytes 34 to 42, so 42 bytes stop just short of its last one.
    QTest::newRow("shorter than a header") << valid.left(42);
    QByteArray noName = valid;
    noName[0] = 0;
    QTest::newRow("file name length 0") << noName;
    for (int i = 0; i < 9; ++i) {
      QByteArray damaged = valid;
      // Flipping one bit guarantees a different byte whatever was there, and for a letter it
      // changes only the case, so the signature must match exactly in case too.
      damaged[34 + i] = char(damaged[34 + i] ^ 0x20);
      QTest::addRow("signature byte %d differs", i) << damaged;
    }
  }

  void invalid_header_copies_input() {
    QFETCH(QByteArray, input);
    const QString in = m_dir.filePath("plain.bin");
    const QString out = m_dir.filePath("plain.out");
    WriteAll(in, input);
    const QDateTime stamp(QDate(2011, 3, 4), QTime(5, 6, 7));
    QFile file(in);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // The time is set after the content is written, since writing would renew it. The 2011 stamp
    // differs from the header's 2003 date, which shows that a plain copy takes its time from the
    // input file.
    QVERIFY(file.setFileTime(stamp, QFileDevice::FileModificationTime));
    file.close();
    QCOMPARE(LZObj(in, out).Decompress(), input.size());
    QCOMPARE(ReadAll(out), input);
    QCOMPARE(QFileInfo(out).lastModified(), stamp);
  }

  // The two paths differ only in letter case and are refused even where the file system would keep
  // them as separate files. The input must still be intact afterwards.
  void same_file_in_other_case_is_refused() {
    const QString in = m_dir.filePath("Image.LZ");
    const QByteArray stream = Header() + QByteArray::fromHex("07414243");
    WriteAll(in, stream);
    try {
      LZObj(in, m_dir.filePath("IMAGE.lz")).Decompress();
      QFAIL("no error raised");
    } catch (const EZarkoLZCompress& e) {
      QCOMPARE(QString::fromUtf8(e.what()),
               QStringLiteral("File %1 specified for both Input and Output").arg(in));
    }
    QCOMPARE(ReadAll(in), stream);
  }

  void empty_output_takes_only_a_plain_name_from_the_header_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("taken");
    QTest::newRow("plain name") << QByteArray("IMAGE.HEX") << true;
    QTest::newRow("one folder up") << QByteArray("../y.txt") << false;
    QTest::newRow("absolute") << QByteArray("/tmp/y.txt") << false;
    QTest::newRow("into a folder") << QByteArray("sub/y.txt") << false;
    QTest::newRow("folder of the streams' home") << QByteArray("..\\y.txt") << false;
    QTest::newRow("dot") << QByteArray(".") << false;
    QTest::newRow("dot dot") << QByteArray("..") << false;
    QTest::newRow("control character") << QByteArray("y\x1b[2J.txt") << false;
  }

  void empty_output_takes_only_a_plain_name_from_the_header() {
    QFETCH(QByteArray, name);
    QFETCH(bool, taken);
    // Each row gets a fresh folder with the input one level down, so a file written through a name
    // leading one folder up would show in the outer listing.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir("in"));
    const QString in = dir.filePath("in/crafted.lz");
    WriteAll(in, Header(name) + QByteArray::fromHex("07414243"));
    if (taken) {
      QCOMPARE(LZObj(in, QString()).Decompress(), 3);
      // With no output path given, the file named by the header appears beside the input.
      QCOMPARE(ReadAll(dir.filePath("in/") + QString::fromLatin1(name)), QByteArray("ABC"));
      return;
    }
    try {
      LZObj(in, QString()).Decompress();
      QFAIL("no error raised");
    } catch (const EZarkoLZCompress& e) {
      QCOMPARE(e.what(), LZHeaderNameNotPlain);
    }
    // Nothing written anywhere: the input alone is left.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"in"});
    QCOMPARE(
        QDir(dir.filePath("in")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{"crafted.lz"});
  }

  void parameters_are_checked() {
    // An empty input path is reported through the return value -100, while the empty output path
    // passed to LZDecompressFile below raises an exception.
    QCOMPARE(LZObj(QString(), m_dir.filePath("x")).Decompress(), -100);
    try {
      LZDecompressFile(m_dir.filePath("x"), QString(), {}, {});
      QFAIL("no error raised");
    } catch (const EZarkoLZCompress& e) {
      QCOMPARE(e.what(), "Invalid parameters to LZ function");
    }
    QVERIFY_THROWS_EXCEPTION(EInOutError,
                             LZObj(m_dir.filePath("missing"), m_dir.filePath("y")).Decompress());
  }

  void copy_checks_its_count() {
    const QString in = m_dir.filePath("ten");
    WriteAll(in, QByteArray(10, 'x'));
    TFile source = TFile::OpenRead(in);
    TFile target = TFile::Create(m_dir.filePath("copy"));
    try {
      MyFCopy(source, target, -2, false);
      QFAIL("no error raised");
    } catch (const EZarkoLZDebug& e) {
      QCOMPARE(e.what(), "Negative copy-length passed to MyFCopy");
    }
    // The copies share the source's read position: after 4 of the 10 bytes only 6 remain, so the
    // next request for 7 must fail instead of returning a short count.
    QCOMPARE(MyFCopy(source, target, 4, false), 4);
    try {
      MyFCopy(source, target, 7, false);
      QFAIL("no error raised");
    } catch (const EInOutError& e) {
      QCOMPARE(e.ErrorCode, 100);
      QCOMPARE(e.what(), "Read beyond end of file");
    }
  }

 private:
  // Shared by the tests of this object and removed with it. Files stay between tests, so each test
  // uses its own names or overwrites what it finds.
  QTemporaryDir m_dir;
};

QTEST_GUILESS_MAIN(LzTest)
#include "tst_lz.moc"
