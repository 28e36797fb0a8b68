/*
 * Runs the cutting, checking and expanding of a release that lies behind a program file, with a
 * fake host that records the log rows and the passed flags. WriteProgram lays out such a program
 * in a temporary directory and returns the source describing it. A test gives that source to an
 * extraction call, then passes the same TCheckedRelease and TImageWork to the matching expansion
 * call, which works on what the first call left in them. The tests share one directory, so init
 * clears the work files before a test starts.
 */
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QtTest>

#include "FakePayloadHost.h"
#include "StderrCapture.h"
#include "WarningSoundFile.h"
#include "messages/Errors.h"
#include "messages/MessageTable.h"
#include "payload/Extraction.h"
#include "payload/LZ.h"
#include "payload/Release.h"
#include "payload/Trailer.h"
#include "payload/WarningSound.h"
#include "payload/WorkFiles.h"

namespace {

// The span points into the array's own memory, so the array must outlive it and stay unchanged
// meanwhile.
std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

// A file that cannot be opened reads as empty, the same as a file of length 0; where the
// difference matters, the tests ask QFile::exists as well.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The step of 7 repeats after 256 bytes, so i / 251 is added to make a shifted block show: byte 0
// is the seed, byte 256 is seed + 1 and byte 2048 is seed + 8. A block written twice or left out
// therefore changes the contents.
QByteArray Pattern(int size, char seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = char(seed + i * 7 + i / 251);
  return bytes;
}

// Reads the mode bits instead of trying to open the file, because root may open a read-only file
// for writing. A missing file answers false too.
bool Writable(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & 0222) != 0;
}

// Header name and version are fixed, so streams made here differ by their text alone.
QByteArray Stream(const QByteArray& text) {
  TLZHeader header;
  header.FileName = "IMAGE.HEX";
  header.Version = "0";
  return LZCompressBytes(Bytes(text), header);
}

// 200 equal records of 32 data bytes and the end record. The checksum holds: 20h plus the data
// bytes 00h to 1Fh add up to 210h, and F0h brings the low byte to 0. A line is 77 bytes with its
// line end, which makes 200 * 77 + 13 = 15413 bytes.
const QByteArray SampleHex =
    QByteArray(":20000000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FF0\r\n")
        .repeated(200) +
    ":00000001FF\r\n";
// A second valid text with other contents and another length, so a mix-up of boot and main image
// cannot pass unnoticed. Its records add up to 23Ch, hence the checksum C4h.
const QByteArray OtherHex =
    QByteArray(":080010004142434445464748C4\r\n").repeated(300) + ":00000001FF\r\n";

// The digest is taken over the expanded text, not over the compressed stream.
TImageDigest DigestOf(const QByteArray& text) {
  return ImageDigestOf(QCryptographicHash::hash(text, QCryptographicHash::Sha256));
}

// The text with its first hex letter in the other case: every checksum still holds.
QByteArray OtherCase(QByteArray text) {
  // Changes one byte at most. In SampleHex the data byte 0A becomes 0a, in OtherHex the checksum
  // C4 becomes c4; the values stay the same, but the SHA-256 of the text does not.
  for (qsizetype i = 1; i < text.size(); ++i) {
    if (text[i] >= 'A' && text[i] <= 'F') {
      text[i] = char(text[i] + ('a' - 'A'));
      break;
    }
  }
  return text;
}

}  // namespace

// Qt Test runs the private slots as tests and feeds a test from the slot of the same name ending
// in _data, once per row. The extraction reports through the host's Log; the tests append the
// returned flags to host.Passed themselves.
class ExtractionTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before each test and again before each data row. The current directory is the parent of
  // the drive directory, so a file written to the wrong one of the two can be told apart. The
  // variable must be set before RemoveWorkFiles, which deletes in the directory it names. The
  // language is fixed because the tests compare whole log rows in English.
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
    // The lengths try a rest behind the last full block, blocks that come out even (3 * 2048 =
    // 6144), less than one block, and nothing at all.
    QTest::newRow("uneven lengths") << 5001 << 220824;
    QTest::newRow("multiples of 2048") << 2048 << 3 * 2048;
    QTest::newRow("shorter than one read") << 17 << 1;
    QTest::newRow("length 0") << 0 << 0;
  }

  // The cut itself, behind a release already checked (the images here are no streams).
  void images_are_cut_to_exact_length() {
    QFETCH(int, bootLength);
    QFETCH(int, mainLength);
    const QByteArray boot = Pattern(bootLength, 'b');
    const QByteArray main = Pattern(mainLength, 'm');
    const TPayloadSource source = WriteProgram(boot, main);

    TFakePayloadHost host;
    TCheckedRelease checked;
    // Marks the release as checked beforehand, so the extraction goes straight to the cut; these
    // patterns are neither streams nor Intel HEX and would be refused otherwise.
    checked.Done = true;
    TImageWork work;
    // Both extractions use the same work object: the second puts the main image's file names in
    // place of the boot image's, so the boot file has to be compared before it.
    host.Passed << ExtractBootImage(source, checked, work, host);
    QCOMPARE(work.PackedWorkFile, m_drive + "/~1~Z~6~Z.$$$");
    QCOMPARE(work.HexWorkFile, m_drive + "/~1~Z~6~X.$$$");
    QCOMPARE(ReadAll(work.PackedWorkFile), boot);
    QVERIFY(!Writable(work.PackedWorkFile));
    host.Passed << ExtractMainImage(source, checked, work, host);
    QCOMPARE(work.PackedWorkFile, m_drive + "/~1~Z~6~1.$$$");
    QCOMPARE(work.HexWorkFile, m_drive + "/~1~Z~6~2.$$$");
    QCOMPARE(ReadAll(work.PackedWorkFile), main);
    QCOMPARE(QFileInfo(work.PackedWorkFile).size(), mainLength);
    QCOMPARE(host.Passed, (QList<bool>{true, true}));
    QCOMPARE(host.Log, (QStringList{"Flash data integrity check passed..  (1)",
                                    "Flash data integrity check passed..  (2)"}));
  }

  // The warning sound goes to the private drive C: directory, never the current directory.
  void sound_is_cut_into_drive_c() {
    const QByteArray boot = Pattern(3000, 'b');
    const QByteArray main = Pattern(4096, 'm');
    // Not const, because DebugMode is switched on for the second cut; without it the log stays
    // empty.
    TPayloadSource source = WriteProgram(boot, main);
    TFakePayloadHost host;
    ExtractSound(source, host);
    QCOMPARE(ReadAll(m_drive + "/" + SoundFile), Sound());
    QVERIFY(!Writable(m_drive + "/" + SoundFile));
    QVERIFY(!QFile::exists(m_dir.filePath(SoundFile)));
    QVERIFY(host.Log.isEmpty());
    // Also clears the way for the second cut: the sound file is read-only and would still be
    // standing under its name.
    RemoveWorkFiles();
    QVERIFY(!QFile::exists(m_drive + "/" + SoundFile));
    source.DebugMode = true;
    ExtractSound(source, host);
    QCOMPARE(host.Log, QStringList{"Extracting WAV file."});
  }

  // With no program file to read, the image extraction logs code -1, returns false and leaves no
  // work file. The sound extraction only goes without its file: it adds no log row and raises
  // nothing.
  void missing_program_file_fails_the_extraction() {
    TPayloadSource source;
    source.OwnPath = m_dir.filePath("gone");
    // Not 0, so the failure does not come from a release without a main image, which has its own
    // code, -3.
    source.MainLength = 100;
    TFakePayloadHost host;
    TCheckedRelease release;
    TImageWork work;
    host.Passed << ExtractMainImage(source, release, work, host);
    QCOMPARE(host.Log, QStringList{"Flash data integrity check failed.  Failure code  -1"});
    QCOMPARE(host.Passed, QList<bool>{false});
    QVERIFY(!QFile::exists(work.PackedWorkFile));
    ExtractSound(source, host);
    QVERIFY(!QFile::exists(m_drive + "/" + SoundFile));
    QCOMPARE(host.Log.size(), 1);
  }

  // The release itself is sound, so the link is the only obstacle. The extraction must raise an
  // error naming the work file instead of writing through the link, and the file the link points
  // to keeps its contents.
  void link_at_work_file_name_is_not_followed() {
    const TPayloadSource source = WriteProgram(QByteArray(), Stream(SampleHex));
    const QString victim = m_dir.filePath("victim");
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("precious");
    file.close();
    QVERIFY(QFile::link(victim, m_drive + "/~1~Z~6~1.$$$"));
    TFakePayloadHost host;
    TCheckedRelease release;
    TImageWork work;
    try {
      ExtractMainImage(source, release, work, host);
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
    const TPayloadSource source = WriteProgram(Stream(SampleHex), Stream(OtherHex));
    TFakePayloadHost host;
    TCheckedRelease release;
    TImageWork work;
    // Both functions have the same signature, so the row picks one by a conditional expression and
    // the rest of the test serves both images.
    host.Passed << (boot ? ExtractBootImage : ExtractMainImage)(source, release, work, host);
    // The boot image's flash checks the main image behind it at once.
    QCOMPARE(release.Images.size(), std::size_t(boot ? 2 : 1));
    host.Passed << (boot ? ExpandBootImage : ExpandMainImage)(release, work, host);
    QCOMPARE(ReadAll(work.HexWorkFile), boot ? SampleHex : OtherHex);
    QCOMPARE(work.ImageSize, (boot ? SampleHex : OtherHex).size());
    // The expansion uses up the compressed work file; what remains is the HEX work file,
    // read-only, with ImageSize as the length of its text.
    QVERIFY(!QFile::exists(work.PackedWorkFile));
    QVERIFY(!Writable(work.HexWorkFile));
    QCOMPARE(host.Passed, (QList<bool>{true, true}));
  }

  // Every kind of damage stops the flash at its first extraction: row 6 with the damage's
  // code, never "passed", no work file, the closing step next, and standard error naming the
  // image and the place.
  void damaged_release_stops_before_anything_is_written_data() {
    // The first word of the damage names the image, the rest names the kind; the test picks its
    // change from these words, so a new row needs wording that one of its conditions matches.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("bootFlash");  // the flash begins with the boot image
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("explained");
    QTest::newRow("boot without header, no Intel HEX either")
        << "boot no header" << true << -4 << "boot image";
    QTest::newRow("boot coded data cut short") << "boot cut" << true << -4 << "names";
    QTest::newRow("boot expanded size one more") << "boot size" << true << -2 << "says";
    QTest::newRow("boot checksum wrong") << "boot checksum" << true << -5 << "record 3";
    // The flash begins with the boot image here, yet damage in the main image stops it: the check
    // covers both images before the first one is cut.
    QTest::newRow("main checksum wrong, boot sound")
        << "main checksum" << true << -5 << "main image";
    QTest::newRow("main end record missing")
        << "main no end" << false << -5 << "no end-of-file record";
    QTest::newRow("main reaching into the executable image")
        << "main too long" << false << -3 << "inside the executable image";
    QTest::newRow("no main image at all") << "main absent" << false << -3 << "no main image";
    QTest::newRow("main stream only a header") << "main header only" << false << -4 << "names";
    // The rows with code -8 change only the case of one hex letter. Stream and record checksums
    // still agree, so the digest in the trailer is the one thing that can tell.
    QTest::newRow("boot text changed where no checksum sees it")
        << "boot case" << true << -8 << "the boot image";
    QTest::newRow("main text changed where no checksum sees it, behind a sound boot image")
        << "main case" << true << -8 << "the main image";
    QTest::newRow("main text changed where no checksum sees it")
        << "main case" << false << -8 << "digest";
  }

  void damaged_release_stops_before_anything_is_written() {
    QFETCH(QString, damage);
    QFETCH(bool, bootFlash);
    QFETCH(int, code);
    QFETCH(QString, explained);

    QByteArray boot = Stream(SampleHex);
    QByteArray main = Stream(OtherHex);
    // A reference, so the changes below land in the very array that WriteProgram stores.
    QByteArray& image = damage.startsWith("boot") ? boot : main;
    const QByteArray hex = damage.startsWith("boot") ? SampleHex : OtherHex;
    // Plain text without its end record: with no stream header it could only pass as Intel HEX,
    // and it is not complete as that either.
    if (damage.endsWith("no header")) image = hex.left(hex.lastIndexOf(":00000001FF"));
    if (damage.endsWith("case")) image = Stream(OtherCase(hex));
    // Takes 40 bytes off the coded data while the header goes on naming the full compressed size.
    if (damage.endsWith("cut")) image.chop(40);
    if (damage.endsWith("size")) {
      // Raises the expanded size in the stream header by one: for SampleHex, 15414 instead of
      // 15413. The coded data stays as it was.
      image[13] = char(image[13] + 1);
    }
    if (damage.endsWith("checksum")) {
      // The spoilt text is compressed afresh, so the stream is in order and only the record check
      // can fail. In SampleHex the third record starts at byte 154 and its '\r' is at 229, so byte
      // 228 turns F0 into F1.
      QByteArray spoilt = hex;
      // The last digit of the third record's checksum.
      const qsizetype third = spoilt.indexOf('\n', spoilt.indexOf('\n') + 1) + 1;
      const qsizetype end = spoilt.indexOf('\r', third);
      spoilt[end - 1] = spoilt[end - 1] == '0' ? '1' : '0';
      image = Stream(spoilt);
    }
    if (damage.endsWith("no end")) image = Stream(hex.left(hex.lastIndexOf(":00000001FF")));
    if (damage.endsWith("absent")) image.clear();
    if (damage.endsWith("header only")) image = image.left(LZHeaderSize);
    // The trailer keeps the digests of the texts as they were built.
    TPayloadSource source = WriteProgram(
        bootFlash ? boot : QByteArray(), main,
        TImageDigests{bootFlash ? DigestOf(SampleHex) : TImageDigest{}, DigestOf(OtherHex)});
    // Changes only the length handed over, not the file. An image as long as the whole file cannot
    // fit between the executable image and the trailer.
    if (damage.endsWith("too long"))
      source.MainLength = static_cast<std::int32_t>(QFileInfo(source.OwnPath).size());

    TFakePayloadHost host;
    TCheckedRelease release;
    TImageWork work;
    // The capture has to begin before the extraction, which writes its explanation while it runs.
    TStderrCapture err;
    host.Passed << (bootFlash ? ExtractBootImage : ExtractMainImage)(source, release, work, host);
    const QString why = err.Text();
    QCOMPARE(host.Log, QStringList{QStringLiteral("Flash data integrity check failed.  Failure "
                                                  "code  %1")
                                       .arg(code)});
    QCOMPARE(host.Passed, QList<bool>{false});
    // Hidden files are listed too, so a work file left under any name would show.
    QCOMPARE(QDir(m_drive).entryList(QDir::Files | QDir::Hidden), QStringList());
    QVERIFY2(why.contains(explained) && why.contains("nothing was sent"), qPrintable(why));
  }

  // The file that is sent must be the text that was checked: a compressed work file swapped
  // between the check and the expansion never becomes the HEX work file.
  void work_file_changed_after_the_check_is_not_sent() {
    const TPayloadSource source = WriteProgram(QByteArray(), Stream(SampleHex));
    TFakePayloadHost host;
    TCheckedRelease release;
    TImageWork work;
    host.Passed << ExtractMainImage(source, release, work, host);
    // The work file was made read-only, so it has to be opened up before it can be replaced.
    QVERIFY(QFile::setPermissions(work.PackedWorkFile,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QFile packed(work.PackedWorkFile);
    QVERIFY(packed.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The replacement is a valid stream of valid Intel HEX; the expansion can refuse it, with code
    // -6, only by comparing it with the text that was checked. Both work files are gone
    // afterwards.
    packed.write(Stream(OtherHex));
    packed.close();

    host.Passed << ExpandMainImage(release, work, host);
    QCOMPARE(host.Log, (QStringList{"Flash data integrity check passed..  (2)",
                                    "Flash data integrity check failed.  Failure code  -6"}));
    QCOMPARE(host.Passed, (QList<bool>{true, false}));
    QCOMPARE(QDir(m_drive).entryList(QDir::Files | QDir::Hidden), QStringList());
  }

  // The expansion copies an image stored without a stream header unchanged; its text is
  // Intel HEX, so it is what the boot loader gets.
  void plain_hex_image_is_sent_as_it_stands_data() {
    QTest::addColumn<bool>("digests");
    QTest::newRow("with its digest") << true;
    QTest::newRow("without digests") << false;
  }

  void plain_hex_image_is_sent_as_it_stands() {
    QFETCH(bool, digests);
    const TPayloadSource source =
        WriteProgram(QByteArray(), OtherHex,
                     digests ? std::optional(TImageDigests{{}, DigestOf(OtherHex)}) : std::nullopt);
    TFakePayloadHost host;
    TCheckedRelease release;
    TImageWork work;
    host.Passed << ExtractMainImage(source, release, work, host);
    host.Passed << ExpandMainImage(release, work, host);
    QCOMPARE(host.Log, QStringList{"Flash data integrity check passed..  (2)"});
    QCOMPARE(host.Passed, (QList<bool>{true, true}));
    QCOMPARE(ReadAll(work.HexWorkFile), OtherHex);
    QCOMPARE(work.ImageSize, OtherHex.size());
  }

  // The sound never reaches the modem: one the start-up check dislikes does not stop a flash.
  void disliked_sound_does_not_stop_the_flash_data() {
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("bytes");
    // Byte 22 holds the low byte of the channel count, and bytes 4 to 7 hold the RIFF length, low
    // byte first, so the second row claims 16 bytes.
    QTest::newRow("stereo") << 22 << QByteArray("\x02", 1);
    QTest::newRow("RIFF length other than the file's") << 4 << QByteArray("\x10\x00\x00\x00", 4);
    QTest::newRow("no RIFF/WAVE file at all") << 0 << QByteArray("JUNK");
  }

  void disliked_sound_does_not_stop_the_flash() {
    QFETCH(int, offset);
    QFETCH(QByteArray, bytes);
    QByteArray sound = Sound();
    // Puts in as many bytes as it takes out, so the sound keeps its length and the images behind
    // it keep their places.
    sound.replace(offset, bytes.size(), bytes);
    const TPayloadSource source =
        WriteProgram(Stream(SampleHex), Stream(OtherHex),
                     TImageDigests{DigestOf(SampleHex), DigestOf(OtherHex)}, sound);
    TFakePayloadHost host;
    TCheckedRelease release;
    TImageWork work;
    TStderrCapture err;
    host.Passed << ExtractBootImage(source, release, work, host);
    QCOMPARE(host.Log, QStringList{"Flash data integrity check passed..  (1)"});
    QCOMPARE(host.Passed, QList<bool>{true});
    QCOMPARE(err.Text(), QString());
  }

  // An older release, without digests, is checked as before and flashed; standard error says
  // what its check could not see.
  void release_without_digests_flashes_with_a_note() {
    // The same change of case gets code -8 where there are digests. Without them it passes, and
    // the note on standard error has to name the program file.
    const TPayloadSource source = WriteProgram(QByteArray(), Stream(OtherCase(OtherHex)));
    TFakePayloadHost host;
    TCheckedRelease release;
    TImageWork work;
    TStderrCapture err;
    host.Passed << ExtractMainImage(source, release, work, host);
    host.Passed << ExpandMainImage(release, work, host);
    const QString said = err.Text();
    QCOMPARE(host.Passed, (QList<bool>{true, true}));
    QVERIFY2(said.contains("carries no digests") && said.contains(source.OwnPath),
             qPrintable(said));
  }

  // The player is handed the very file the refusal cut (in drive C:, not the current
  // directory), and a machine without an audio device only loses the sound.
  void warning_sound_plays_the_file_it_cut() {
    const TPayloadSource source = WriteProgram(QByteArray(), Pattern(10, 'm'));
    TFakePayloadHost host;
    {
      TWarningSound sound;
      sound.PlayWarningSound(source, host);
      const auto* player = sound.findChild<QSoundEffect*>();
      // The player is found as a child object of the TWarningSound; RemoveSoundFile must take away
      // the file and the player together.
      QVERIFY(player);
      const QString played = player->source().toLocalFile();
      QCOMPARE(played, m_drive + "/" + SoundFile);
      QCOMPARE(ReadAll(played), Sound());
      // Lets the event loop run, so the player has had a chance to work with the file before it is
      // removed.
      QTest::qWait(50);
      sound.RemoveSoundFile();
      QVERIFY(!QFile::exists(played));
      QVERIFY(!sound.findChild<QSoundEffect*>());
    }
  }

 private:
  // Static, because it serves as a default argument of WriteProgram, where no object is at hand.
  static QByteArray Sound() { return TestWarningSound(); }

  // Program image, sound, boot stream, main stream and trailer, as the builder lays them out.
  TPayloadSource WriteProgram(const QByteArray& boot, const QByteArray& main,
                              const std::optional<TImageDigests>& digests = std::nullopt,
                              const QByteArray& sound = Sound()) {
    // Image lengths and digests go into the trailer and into the returned source from the same
    // fields, so the two agree unless a test changes the source afterwards. Without the digests
    // argument the release is one that carries none. The file has the same name each time and is
    // written anew.
    TTrailerFields fields;
    fields.BootLength = static_cast<std::int32_t>(boot.size());
    fields.MainLength = static_cast<std::int32_t>(main.size());
    fields.Digests = digests;
    const TTrailerBuffer trailer = EncodeTrailer(fields);
    QFile file(m_dir.filePath("program"));
    // QVERIFY returns without a value when it fails, so it cannot be used in a function that
    // returns one; qFatal ends the whole run instead.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write program");
    // The test program itself stands for the executable image the release lies behind.
    file.write(ReadAll(QCoreApplication::applicationFilePath()));
    file.write(sound);
    file.write(boot);
    file.write(main);
    file.write(reinterpret_cast<const char*>(trailer.data()), TrailerSize);
    TPayloadSource source;
    source.OwnPath = file.fileName();
    source.BootLength = fields.BootLength;
    source.MainLength = fields.MainLength;
    source.Digests = fields.Digests;
    return source;
  }

  // Made once with the test object and removed with it, so files outlast the single test.
  QTemporaryDir m_dir;
  QString m_drive;
};

// A QCoreApplication is enough here, so the test runs without a display. The moc file is included
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ExtractionTest)
#include "tst_extraction.moc"
