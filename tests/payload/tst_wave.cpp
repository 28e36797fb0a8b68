/*
 * Builds small RIFF/WAVE files in memory and checks what CheckWave makes of them. The helpers
 * nest: Le16 and Le32 write numbers, Chunk wraps a body, Fmt makes the format chunk and Riff puts
 * the file header in front. Playable files must yield their format and data size; the others must
 * yield no format and an exact reason. Since the reasons quote sizes and offsets, a change to a
 * helper can change the expected texts.
 */
#include <QtTest>

#include "payload/Wave.h"

namespace {

// Low byte first, with higher bits dropped: 0x1234 becomes 34 12.
QByteArray Le16(int v) {
  QByteArray bytes(2, '\0');
  bytes[0] = char(v & 0xFF);
  bytes[1] = char(v >> 8 & 0xFF);
  return bytes;
}

QByteArray Le32(std::uint32_t v) {
  return Le16(int(v & 0xFFFF)) + Le16(int(v >> 16));
}

// The size field counts the body without its pad byte. "abc" gives 4 + 4 + 3 + 1 = 12 bytes with a
// stored size of 3.
QByteArray Chunk(const QByteArray& id, const QByteArray& body) {
  QByteArray c = id + Le32(std::uint32_t(body.size())) + body;
  if (body.size() % 2) c.append('\0');
  return c;
}

// Block size and byte rate are derived, so they fit the other values: mono, 16 bits at 48000 gives
// a block of 2 and 96000 bytes/s. The body is 16 bytes, the whole chunk 24.
QByteArray Fmt(int tag, int channels, std::uint32_t rate, int bits) {
  const int block = channels * bits / 8;
  return Chunk("fmt ", Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * std::uint32_t(block)) +
                           Le16(block) + Le16(bits));
}

// The stored length leaves out "RIFF" and itself but counts "WAVE", hence the 4; it is the file
// size less 8.
QByteArray Riff(const QByteArray& chunks) {
  return "RIFF" + Le32(std::uint32_t(chunks.size() + 4)) + "WAVE" + chunks;
}

// A view without a copy: data must outlive the span and stay unchanged.
std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

}  // namespace

class WaveTest : public QObject {
  Q_OBJECT

 private slots:
  void playable_sounds_are_read_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("dataBytes");
    const QByteArray data = Chunk("data", QByteArray(1100, '\x80'));
    QTest::newRow("the shipped kind") << Riff(Fmt(1, 1, 11000, 8) + data) << 8 << 11000 << 1100;
    QTest::newRow("16 bits, 48000 samples/s")
        << Riff(Fmt(1, 1, 48000, 16) + data) << 16 << 48000 << 1100;
    // The LIST chunk has 3 bytes and a pad. A reader that skipped just the 3 would look for the
    // next chunk one byte too early.
    QTest::newRow("odd chunk before fmt, with its pad")
        << Riff(Chunk("LIST", "abc") + Fmt(1, 1, 8000, 8) + data) << 8 << 8000 << 1100;
    // The pad is cut off before Riff computes its length, so the length still matches the file.
    // The size reported is 3.
    QTest::newRow("odd data chunk, pad left out")
        << Riff(Fmt(1, 1, 11000, 8) + Chunk("data", "xyz").chopped(1)) << 8 << 11000 << 3;
  }

  void playable_sounds_are_read() {
    QFETCH(QByteArray, file);
    QFETCH(int, bits);
    QFETCH(int, rate);
    QFETCH(int, dataBytes);
    QString why;
    const auto format = CheckWave(Bytes(file), &why);
    // Must come before format is dereferenced; on failure it leaves the test and prints the
    // reason.
    QVERIFY2(format, qPrintable(why));
    QCOMPARE(format->Channels, 1);
    QCOMPARE(int(format->BitsPerSample), bits);
    QCOMPARE(int(format->SampleRate), rate);
    QCOMPARE(int(format->DataBytes), dataBytes);
  }

  void unplayable_sounds_are_refused_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("why");
    const QByteArray fmt = Fmt(1, 1, 11000, 8);
    const QByteArray data = Chunk("data", QByteArray(100, '\x80'));
    const QByteArray good = Riff(fmt + data);
    QTest::newRow("empty") << QByteArray() << "is no RIFF/WAVE file";
    QTest::newRow("not WAVE") << QByteArray(good).replace(8, 4, "AVI ") << "is no RIFF/WAVE file";
    // The good file is 12 + 24 + 108 = 144 bytes with a RIFF length of 136. One more byte makes
    // 145, which would need 137.
    QTest::newRow("RIFF length short of the file")
        << good + "x"
        << "has a RIFF length of 136 bytes that does not match the file's 145 bytes";
    // The 0 bits would be refused as well; the expected text shows that the format tag is judged
    // first.
    QTest::newRow("MP3") << Riff(Fmt(0x55, 1, 11000, 0) + data)
                         << "has format tag 0x0055 (MPEG Layer 3), not PCM (0x0001)";
    QTest::newRow("float") << Riff(Fmt(3, 1, 11000, 32) + data)
                           << "has format tag 0x0003 (IEEE float), not PCM (0x0001)";
    QTest::newRow("stereo") << Riff(Fmt(1, 2, 11000, 8) + data)
                            << "has 2 channels; the warning sound must be mono";
    QTest::newRow("24 bits") << Riff(Fmt(1, 1, 11000, 24) + data)
                             << "has 24 bits a sample, not 8 or 16";
    QTest::newRow("4000 samples/s")
        << Riff(Fmt(1, 1, 4000, 8) + data) << "has 4000 samples/s, outside 8000 to 48000";
    QByteArray badBlock = fmt;
    // 8 bytes of chunk header, then 12 into the body, is the low byte of the block size. The byte
    // rate keeps its 11000.
    badBlock[8 + 12] = 2;
    QTest::newRow("block size that does not fit")
        << Riff(badBlock + data)
        << "has a \"fmt \" chunk whose block size (2) or byte rate (11000) does not fit its format";
    // The first 14 bytes of the body end just before the bits per sample.
    QTest::newRow("fmt chunk too short")
        << Riff(Chunk("fmt ", fmt.mid(8, 14)) + data) << "has a \"fmt \" chunk of only 14 bytes";
    QTest::newRow("no fmt chunk") << Riff(data)
                                  << "has no \"fmt \" chunk before its \"data\" chunk";
    QTest::newRow("no chunks at all") << Riff({}) << "has no \"fmt \" chunk";
    QTest::newRow("no data chunk") << Riff(fmt) << "has no \"data\" chunk";
    // The 12-byte file header and the 24-byte format chunk put this chunk at byte 36. It claims
    // 1000 bytes, but 100 follow.
    QTest::newRow("data runs past the end")
        << Riff(fmt + "data" + Le32(1000) + QByteArray(100, '\x80'))
        << "has a chunk at byte 36 that runs past the end of the file";
    QTest::newRow("cut inside a chunk header")
        << Riff(fmt + "dat") << "ends inside a chunk header at byte 36";
  }

  void unplayable_sounds_are_refused() {
    QFETCH(QByteArray, file);
    QFETCH(QString, why);
    QString said;
    QVERIFY(!CheckWave(Bytes(file), &said));
    QCOMPARE(said, why);
  }
};

QTEST_GUILESS_MAIN(WaveTest)
#include "tst_wave.moc"
