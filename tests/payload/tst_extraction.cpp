#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "FakePayloadHost.h"
#include "messages/Errors.h"
#include "messages/MessageTable.h"
#include "payload/Extraction.h"
#include "payload/LZ.h"
#include "payload/Trailer.h"
#include "payload/WarningSound.h"
#include "payload/WorkFiles.h"

namespace {

std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray Pattern(int size, char seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = char(seed + i * 7 + i / 251);
  return bytes;
}

bool Writable(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & 0222) != 0;
}

QByteArray Stream(const QByteArray& text) {
  TLZHeader header;
  header.FileName = "IMAGE.HEX";
  header.Version = "0";
  return LZCompressBytes(Bytes(text), header);
}

const QByteArray SampleHex =
    QByteArray(":20000000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FF0\r\n")
        .repeated(200) +
    ":00000001FF\r\n";

}  // namespace

class ExtractionTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    QVERIFY(m_dir.isValid());
    m_drive = m_dir.filePath("drive");
    QVERIFY(QDir().mkpath(m_drive));
    QVERIFY(QDir::setCurrent(m_dir.path()));
    qputenv("HTFLASH_DRIVE_C", QFile::encodeName(m_drive));
    LanguageIndex = 1;
    RemoveWorkFiles();
  }

  void images_are_cut_to_exact_length_data() {
    QTest::addColumn<int>("bootLength");
    QTest::addColumn<int>("mainLength");
    QTest::newRow("uneven lengths") << 5001 << 220824;
    QTest::newRow("multiples of 2048") << 2048 << 3 * 2048;
    QTest::newRow("shorter than one read") << 17 << 1;
    QTest::newRow("length 0") << 0 << 0;
  }

  void images_are_cut_to_exact_length() {
    QFETCH(int, bootLength);
    QFETCH(int, mainLength);
    const QByteArray boot = Pattern(bootLength, 'b');
    const QByteArray main = Pattern(mainLength, 'm');
    const TPayloadSource source = WriteProgram(boot, main);

    TFakePayloadHost host;
    TImageWork work;
    ExtractBootImage(source, work, host);
    QCOMPARE(work.PackedWorkFile, m_drive + "/~1~Z~6~Z.$$$");
    QCOMPARE(work.HexWorkFile, m_drive + "/~1~Z~6~X.$$$");
    QCOMPARE(ReadAll(work.PackedWorkFile), boot);
    QVERIFY(!Writable(work.PackedWorkFile));
    ExtractMainImage(source, work, host);
    QCOMPARE(work.PackedWorkFile, m_drive + "/~1~Z~6~1.$$$");
    QCOMPARE(work.HexWorkFile, m_drive + "/~1~Z~6~2.$$$");
    QCOMPARE(ReadAll(work.PackedWorkFile), main);
    QCOMPARE(QFileInfo(work.PackedWorkFile).size(), mainLength);
    QCOMPARE(host.Steps, (QList<std::uint16_t>{24, 54}));
    QCOMPARE(host.Log, (QStringList{"Flash data integrity check passed..  (1)",
                                    "Flash data integrity check passed..  (2)"}));
  }

  void sound_is_cut_into_current_directory() {
    const QByteArray boot = Pattern(3000, 'b');
    const QByteArray main = Pattern(4096, 'm');
    TPayloadSource source = WriteProgram(boot, main);
    TFakePayloadHost host;
    ExtractSound(source, host);
    QCOMPARE(ReadAll(m_dir.filePath(SoundFile)), Sound());
    QVERIFY(!Writable(m_dir.filePath(SoundFile)));
    QVERIFY(host.Log.isEmpty());
    RemoveWorkFiles();
    source.DebugMode = true;
    ExtractSound(source, host);
    QCOMPARE(host.Log, QStringList{"Extracting WAV file."});
  }

  void missing_program_file_fails_the_extraction() {
    TPayloadSource source;
    source.OwnPath = m_dir.filePath("gone");
    source.MainLength = 100;
    TFakePayloadHost host;
    TImageWork work;
    ExtractMainImage(source, work, host);
    QCOMPARE(host.Log, QStringList{"Flash data integrity check failed.  Failure code  -1"});
    QCOMPARE(host.Steps, QList<std::uint16_t>{99});
    QVERIFY(!QFile::exists(work.PackedWorkFile));
    ExtractSound(source, host);
    QVERIFY(!QFile::exists(SoundFile));
    QCOMPARE(host.Log.size(), 1);
  }

  void link_at_work_file_name_is_not_followed() {
    const TPayloadSource source = WriteProgram(QByteArray(), Pattern(100, 'm'));
    const QString victim = m_dir.filePath("victim");
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("precious");
    file.close();
    QVERIFY(QFile::link(victim, m_drive + "/~1~Z~6~1.$$$"));
    TFakePayloadHost host;
    TImageWork work;
    try {
      ExtractMainImage(source, work, host);
      QFAIL("no error raised");
    } catch (const EInOutError& e) {
      QVERIFY(QString::fromUtf8(e.what()).contains("~1~Z~6~1.$$$"));
    }
    QCOMPARE(ReadAll(victim), QByteArray("precious"));
  }

  void expansion_makes_hex_work_file_data() {
    QTest::addColumn<bool>("boot");
    QTest::newRow("boot image") << true;
    QTest::newRow("main image") << false;
  }

  void expansion_makes_hex_work_file() {
    QFETCH(bool, boot);
    const TPayloadSource source = WriteProgram(Stream(SampleHex), Stream(SampleHex));
    TFakePayloadHost host;
    TImageWork work;
    (boot ? ExtractBootImage : ExtractMainImage)(source, work, host);
    (boot ? ExpandBootImage : ExpandMainImage)(work, host);
    QCOMPARE(ReadAll(work.HexWorkFile), SampleHex);
    QCOMPARE(work.ImageSize, SampleHex.size());
    QVERIFY(!QFile::exists(work.PackedWorkFile));
    QVERIFY(!Writable(work.HexWorkFile));
    QCOMPARE(host.Steps.last(), boot ? 25 : 55);
  }

  void stream_without_header_is_copied_as_it_is() {
    const QByteArray plain = SampleHex.left(500);
    const TPayloadSource source = WriteProgram(QByteArray(), plain);
    TFakePayloadHost host;
    TImageWork work;
    ExtractMainImage(source, work, host);
    ExpandMainImage(work, host);
    QCOMPARE(ReadAll(work.HexWorkFile), plain);
    QCOMPARE(work.ImageSize, plain.size());
    QCOMPARE(host.Steps, (QList<std::uint16_t>{54, 55}));
  }

  void truncated_stream_never_reaches_the_boot_loader_data() {
    QTest::addColumn<int>("cut");
    QTest::newRow("coded data cut short") << 40;
    QTest::newRow("no coded data at all") << -1;
  }

  void truncated_stream_never_reaches_the_boot_loader() {
    QFETCH(int, cut);
    const QByteArray stream = Stream(SampleHex);
    const QByteArray truncated = cut < 0 ? stream.left(LZHeaderSize) : stream.chopped(cut);
    const TPayloadSource source = WriteProgram(truncated, Stream(SampleHex));
    TFakePayloadHost host;
    TImageWork work;
    ExtractBootImage(source, work, host);
    ExpandBootImage(work, host);
    QCOMPARE(host.Steps, (QList<std::uint16_t>{24, 99}));
    QCOMPARE(host.Log.last(), "Flash data integrity check failed.  Failure code  -2");
    QVERIFY(!QFile::exists(work.PackedWorkFile));
    QVERIFY(!QFile::exists(work.HexWorkFile));
  }

  void warning_sound_without_audio_device_is_harmless() {
    const TPayloadSource source = WriteProgram(QByteArray(), Pattern(10, 'm'));
    TFakePayloadHost host;
    {
      TWarningSound sound;
      sound.PlayWarningSound(source, host);
      QVERIFY(QFile::exists(SoundFile));
      QTest::qWait(50);
      sound.RemoveSoundFile();
      QVERIFY(!QFile::exists(SoundFile));
    }
  }

 private:
  static QByteArray Sound() {
    QByteArray sound = "RIFF" + Pattern(SoundLength - 4, 's');
    return sound;
  }

  // Program image, sound, boot stream, main stream and trailer, as the builder lays them out.
  TPayloadSource WriteProgram(const QByteArray& boot, const QByteArray& main) {
    TTrailerFields fields;
    fields.BootLength = static_cast<std::int32_t>(boot.size());
    fields.MainLength = static_cast<std::int32_t>(main.size());
    const TTrailerBuffer trailer = EncodeTrailer(fields);
    QFile file(m_dir.filePath("program"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write program");
    file.write(Pattern(70000, 'p'));
    file.write(Sound());
    file.write(boot);
    file.write(main);
    file.write(reinterpret_cast<const char*>(trailer.data()), TrailerSize);
    TPayloadSource source;
    source.OwnPath = file.fileName();
    source.BootLength = fields.BootLength;
    source.MainLength = fields.MainLength;
    return source;
  }

  QTemporaryDir m_dir;
  QString m_drive;
};

QTEST_GUILESS_MAIN(ExtractionTest)
#include "tst_extraction.moc"
