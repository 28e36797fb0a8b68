/*
 * Runs the htpack program as a separate process and judges it by its exit code, its output and the
 * files it writes. The tests build releases from the demo pieces, read them back with the trailer
 * and stream parsers, let htpack info judge them whole and damaged, and rebuild them from what
 * htpack extract wrote. BuildArguments supplies the command line of a good build, in which a test
 * replaces one option; Htpack runs it and returns a TRun. The bare program, read once at the
 * start, is the yardstick for what lies in front of a release.
 */
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "payload/LZ.h"
#include "payload/Trailer.h"

namespace {

// Fixed when the test is compiled, unlike the program directory below, which comes from the
// environment when the test runs.
const QString DemoDir = QStringLiteral(HT_DEMO_DIR);

// Without the variable the paths begin at the root directory, and initTestCase stops the run
// because it finds no htpack there.
QString BinDir() {
  return QString::fromLocal8Bit(qgetenv("HTFLASH_BIN_DIR"));
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed QVERIFY marks the test as failed but returns only from this helper; the calling test
// goes on.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(bytes);
}

// The exit code stays -1 when the program did not start, did not end in time or crashed. That is
// neither 0 nor above 0, so such a run counts neither as a success nor as a refusal.
struct TRun {
  int ExitCode = -1;
  QString Out;
  QString Err;
};

TRun Htpack(const QStringList& arguments) {
  QProcess process;
  process.start(BinDir() + "/htpack", arguments);
  TRun run;
  // Waits up to 60 seconds; a process still running then is killed when the QProcess goes out of
  // scope.
  if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return run;
  run.ExitCode = process.exitCode();
  run.Out = QString::fromUtf8(process.readAllStandardOutput());
  run.Err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

}  // namespace

class HtpackTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the tests. If it fails, Qt Test skips them, so they can rely on htpack being
  // there and on m_bare not being empty.
  void initTestCase() {
    QVERIFY(m_dir.isValid());
    QVERIFY(QFile::exists(BinDir() + "/htpack"));
    m_bare = ReadAll(BinDir() + "/htflash-bare");
    QVERIFY(!m_bare.isEmpty());
  }

  // Follows one release from the build through its trailer to the text and the JSON that htpack
  // info prints about it.
  void built_program_passes_info() {
    const TRun build = Htpack(BuildArguments({}));
    QVERIFY2(build.ExitCode == 0, qPrintable(build.Err));
    const QByteArray program = ReadAll(Path("out"));
    QVERIFY(program.startsWith(m_bare));
    QVERIFY(QFileInfo(Path("out")).isExecutable());

    TTrailerBuffer buffer{};
    // The trailer is the last TrailerSize bytes of the file; all the other pieces are found from
    // there.
    std::copy_n(program.constEnd() - TrailerSize, TrailerSize, buffer.begin());
    const TTrailerFields fields = ParseTrailer(buffer);
    QCOMPARE(fields.Ati3Response, QByteArray("Strato 56K"));
    QCOMPARE(fields.MainModel, QByteArray("STM-4.07"));
    QCOMPARE(fields.BootModel, QByteArray("STB-2.10"));
    QVERIFY(fields.AllowedCountries[4] && fields.AllowedCountries[16]);
    // The array is indexed by country code. Counting the true entries as well shows that no
    // country besides 4 and 16 was let in.
    QCOMPARE(std::count(fields.AllowedCountries.begin(), fields.AllowedCountries.end(), true), 2);
    // The pieces add up to the file's size, so there is no filling between them.
    QCOMPARE(m_bare.size() + SoundLength + fields.BootLength + fields.MainLength + TrailerSize,
             program.size());

    // The trailer keeps the digests of the images' texts, and is otherwise what it was without.
    const auto digestOf = [](const QString& path) {
      return ImageDigestOf(QCryptographicHash::hash(ReadAll(path), QCryptographicHash::Sha256));
    };
    QVERIFY(fields.Digests);
    QVERIFY(fields.Digests->Boot == digestOf(DemoDir + "/STB0210.HEX"));
    QVERIFY(fields.Digests->Main == digestOf(DemoDir + "/STM0407.HEX"));
    // Encodes the same fields once more without digests and compares byte by byte outside the
    // digest area: keeping digests must not move or change any other field.
    TTrailerFields withoutDigests = fields;
    withoutDigests.Digests.reset();
    const TTrailerBuffer older = EncodeTrailer(withoutDigests);
    for (int i = 0; i < TrailerSize; ++i) {
      if (i < DigestOffset || i >= DigestOffset + DigestAreaSize)
        QVERIFY2(buffer[std::size_t(i)] == older[std::size_t(i)], qPrintable(QString::number(i)));
    }

    const TRun info = Htpack({"info", Path("out")});
    QVERIFY2(info.ExitCode == 0, qPrintable(info.Out + info.Err));
    QVERIFY(info.Out.contains("ATI3 Response= Strato 56K"));
    QVERIFY(info.Out.contains("Countries    = 004 U.K., 016 Germany\n"));
    // With one byte per sample, 2.54 s at 11000 samples a second is about 27940 bytes of sound
    // data.
    QVERIFY(info.Out.contains("ok    : sound: PCM, mono, 8 bits, 11000 samples/s, 2.54 s"));
    QVERIFY(info.Out.contains("ok    : boot image's text matches the release's digest of it"));
    QVERIFY(info.Out.contains("ok    : main image's text matches the release's digest of it"));
    QVERIFY(!info.Out.contains("no digests"));

    // Where each piece lies: one after the other from the file's start to its end, each image
    // with the whole SHA-256 of its text.
    const TRun json = Htpack({"info", "--json", Path("out")});
    QVERIFY2(json.ExitCode == 0, qPrintable(json.Out + json.Err));
    QJsonParseError error{};
    const QJsonObject root = QJsonDocument::fromJson(json.Out.toUtf8(), &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QStringList names;
    // Where the next part has to begin. It starts at 0 and grows by each part's size, so a gap or
    // an overlap shows as a wrong offset, and the sum must end at the file's size.
    qint64 at = 0;
    for (const QJsonValue part : root["parts"].toArray()) {
      names << part["part"].toString();
      QCOMPARE(part["offset"].toInteger(), at);
      at += part["size"].toInteger();
      // The text output must carry the same figures as the JSON: the name filled up to 12
      // characters on the right, offset and size set to the right in 10 columns. "boot image" is
      // thus followed by two spaces of filling and the separating one.
      QVERIFY2(info.Out.contains(QStringLiteral("\n%1 %2 %3\n")
                                     .arg(part["part"].toString(), -12)
                                     .arg(part["offset"].toInteger(), 10)
                                     .arg(part["size"].toInteger(), 10)),
               qPrintable(info.Out));
    }
    QCOMPARE(names, (QStringList{"program", "sound", "boot image", "main image", "trailer"}));
    QCOMPARE(at, program.size());
    QCOMPARE(root["parts"][0]["size"].toInteger(), m_bare.size());
    const auto sha = [](const QString& path) {
      return QString::fromLatin1(
          QCryptographicHash::hash(ReadAll(path), QCryptographicHash::Sha256).toHex());
    };
    // Both images are checked against the SHA-256 of the demo texts they were built from, in the
    // JSON and in the text output.
    for (const auto& [image, hex] : {std::pair{"boot", "/STB0210.HEX"}, {"main", "/STM0407.HEX"}}) {
      const QJsonObject check = root["images"][image].toObject();
      QCOMPARE(check["sha256"].toString(), sha(DemoDir + hex));
      QVERIFY(check["digest_matches"].toBool());
      QVERIFY(info.Out.contains(sha(DemoDir + hex)));
    }
    QCOMPARE(root["trailer"]["countries"].toArray(),
             QJsonDocument::fromJson(R"([{"code":4,"name":"U.K."},{"code":16,"name":"Germany"}])")
                 .array());
    QVERIFY(root["ok"].toBool());
  }

  // A release made before digests were kept passes, and says what its check cannot see.
  void release_without_digests_passes_info_with_a_note() {
    QByteArray program = BuildOnce();
    // The trailer begins TrailerSize bytes before the end of the file, and the digest area lies
    // DigestOffset bytes into it. Filling the area with zeros turns the build into a release that
    // carries no digests. BuildOnce returns a value, so its kept copy is not changed.
    const qsizetype at = program.size() - TrailerSize + DigestOffset;
    program.replace(at, DigestAreaSize, QByteArray(DigestAreaSize, '\0'));
    WriteAll(Path("older"), program);
    const TRun info = Htpack({"info", Path("older")});
    QVERIFY2(info.ExitCode == 0, qPrintable(info.Out + info.Err));
    QVERIFY2(info.Out.contains("note  : the release carries no digests of its images"),
             qPrintable(info.Out));
    // The note alone is not enough: no match may be claimed where there was nothing to compare
    // with.
    QVERIFY(!info.Out.contains("matches the release's digest"));
  }

  // Without --base, the bare program beside htpack; a boot image alone makes a release.
  void boot_only_release_from_the_default_base_passes_info() {
    QStringList arguments = BuildArguments({});
    const qsizetype base = arguments.indexOf("--base");
    arguments.remove(base, 2);
    // Looked up after the first removal, because that one shifts the positions: --main stands at 5
    // in the full list and at 3 once --base and its value are gone.
    const qsizetype main = arguments.indexOf("--main");
    arguments.remove(main, 2);
    const TRun build = Htpack(arguments);
    QVERIFY2(build.ExitCode == 0, qPrintable(build.Err));
    const QByteArray program = ReadAll(Path("out"));
    QVERIFY(program.startsWith(m_bare));
    TTrailerBuffer buffer{};
    std::copy_n(program.constEnd() - TrailerSize, TrailerSize, buffer.begin());
    const TTrailerFields fields = ParseTrailer(buffer);
    // An image left out is kept as length 0, which info counts as in order.
    QCOMPARE(fields.MainLength, 0);
    QVERIFY(fields.BootLength > 0);
    const TRun info = Htpack({"info", Path("out")});
    QVERIFY2(info.ExitCode == 0, qPrintable(info.Out + info.Err));
    QVERIFY(info.Out.contains("ok    : no main image"));
  }

  void demo_flash_utility_passes_info() {
    // The demo program that was built beside htpack, not one made by this test.
    const TRun info = Htpack({"info", BinDir() + "/htflash"});
    QVERIFY2(info.ExitCode == 0, qPrintable(info.Out + info.Err));
    QVERIFY(info.Out.contains("Built For    = Halvern Tarrow demo release"));
  }

  void build_refuses_bad_input_data() {
    QTest::addColumn<QStringList>("change");
    const QByteArray hex = ReadAll(DemoDir + "/STB0210.HEX");
    QByteArray badSum = hex;
    // Changes the last checksum digit of the first record, which stands just before the first line
    // end, to a digit that is certainly different.
    badSum[badSum.indexOf("\r\n") - 1] = badSum[badSum.indexOf("\r\n") - 1] == '0' ? '1' : '0';
    WriteAll(Path("badsum.hex"), badSum);
    WriteAll(Path("noend.hex"), hex.left(hex.lastIndexOf(":00000001FF")));
    // The text already ends with its end record, so the second one is a record too many.
    WriteAll(Path("after.hex"), hex + ":00000001FF\r\n");
    WriteAll(Path("colon.hex"), "x" + hex);
    QByteArray sound = ReadAll(DemoDir + "/WARNING.WAV");
    // Written before the next line changes the sound, so this file is wrong in its length alone.
    WriteAll(Path("short.wav"), sound.chopped(1));
    // Byte 8 is the first letter of the WAVE tag, which follows the RIFF tag and the length.
    sound[8] = 'X';
    WriteAll(Path("nowave.wav"), sound);

    QTest::newRow("main image checksum wrong") << QStringList{"--main", Path("badsum.hex")};
    QTest::newRow("boot image without end record") << QStringList{"--boot", Path("noend.hex")};
    QTest::newRow("record after the end record") << QStringList{"--main", Path("after.hex")};
    QTest::newRow("line without colon") << QStringList{"--main", Path("colon.hex")};
    // A file by this name is not written anywhere, so the input itself is missing.
    QTest::newRow("main image missing") << QStringList{"--main", Path("nothing.hex")};
    QTest::newRow("sound one byte short") << QStringList{"--sound", Path("short.wav")};
    QTest::newRow("sound not WAVE") << QStringList{"--sound", Path("nowave.wav")};
    QTest::newRow("identification of 50 characters") << QStringList{"--ati3", QString(50, 'a')};
    QTest::newRow("identification with ^") << QStringList{"--ati3", "Strato^56K"};
    QTest::newRow("empty identification") << QStringList{"--ati3", ""};
    // One character over the limit: the eight characters of STM-4.07 are accepted in the ordinary
    // build.
    QTest::newRow("model of 9 characters") << QStringList{"--main-model", "STM-4.070"};
    QTest::newRow("model with control character") << QStringList{"--boot-model", "STB\t2"};
    QTest::newRow("built for 51 characters") << QStringList{"--built-for", QString(51, 'b')};
    // The first code past the range; a release with country 49 is built in the round trip further
    // down.
    QTest::newRow("country 50") << QStringList{"--countries", "4,50"};
    QTest::newRow("country not a number") << QStringList{"--countries", "4,uk"};
    QTest::newRow("unknown language") << QStringList{"--language", "nl"};
    QTest::newRow("base missing") << QStringList{"--base", Path("nobase")};
    QTest::newRow("base that is no program") << QStringList{"--base", DemoDir + "/WARNING.WAV"};
  }

  void build_refuses_bad_input() {
    QFETCH(QStringList, change);
    // Earlier tests leave a release under this name, which would hide whether the refused build
    // wrote one.
    QFile::remove(Path("out"));
    const TRun run = Htpack(BuildArguments(change));
    // Above 0 and not merely unequal to 0, so that a crash or a timeout, which gives -1, is not
    // taken for a refusal.
    QVERIFY(run.ExitCode > 0);
    QVERIFY(!run.Err.isEmpty());
    QVERIFY(!QFile::exists(Path("out")));
    // Looks for other names beginning with "out" as well, hidden ones included, so a half-written
    // file beside the target would show. The damaged inputs in the same directory do not match the
    // pattern.
    QCOMPARE(QDir(m_dir.path()).entryList({"out*"}, QDir::Files | QDir::Hidden), QStringList());
  }

  void info_fails_on_damaged_payload_data() {
    // Counted back from the end of the file: TrailerSize is the first byte of the trailer, and
    // larger values lie in the pieces in front of it.
    QTest::addColumn<int>("fromEnd");
    QTest::addColumn<QByteArray>("bytes");
    // The lengths are stored low byte first: ffffff0f is 268435455, far more than the file holds,
    // and 000000f0 in the next row is -268435456.
    QTest::newRow("lengths beyond the file") << TrailerSize << QByteArray::fromHex("ffffff0f");
    QTest::newRow("negative length") << TrailerSize - 4 << QByteArray::fromHex("000000f0");
    QTest::newRow("language 5") << TrailerSize - 142 << QByteArray::fromHex("05");
    QTest::newRow("coded data damaged") << TrailerSize + 30000 << QByteArray(64, '\0');
  }

  void info_fails_on_damaged_payload() {
    QFETCH(int, fromEnd);
    QFETCH(QByteArray, bytes);
    const QByteArray program = BuildOnce();
    QByteArray damaged = program;
    // Overwrites as many bytes as it is given, so the file keeps its size and the rest of the
    // trailer stays where it is.
    damaged.replace(damaged.size() - fromEnd, bytes.size(), bytes);
    WriteAll(Path("damaged"), damaged);
    const TRun run = Htpack({"info", Path("damaged")});
    QVERIFY2(run.ExitCode > 0, qPrintable(run.Out));
  }

  void info_fails_on_damaged_pieces_data() {
    // The piece selects the damage in the test, the finding is the start of the line that info has
    // to print for it.
    QTest::addColumn<QString>("piece");
    QTest::addColumn<QString>("finding");
    QTest::newRow("stream signature") << "main"
                                      << "FAILED: main image: no valid stream header";
    QTest::newRow("RIFF tag") << "sound"
                              << "FAILED: sound is no RIFF/WAVE file";
    QTest::newRow("stereo sound") << "channels"
                                  << "FAILED: sound has 2 channels";
    QTest::newRow("the main image's digest") << "digest"
                                             << "FAILED: main image: its expanded text";
    QTest::newRow("ELF magic") << "elf"
                               << "FAILED: the program in front of the release is no ELF";
    QTest::newRow("bytes between program and release")
        << "gap"
        << "FAILED: the executable image ends at byte";
  }

  void info_fails_on_damaged_pieces() {
    QFETCH(QString, piece);
    QFETCH(QString, finding);
    QByteArray program = BuildOnce();
    TTrailerBuffer buffer{};
    std::copy_n(program.constEnd() - TrailerSize, TrailerSize, buffer.begin());
    const TTrailerFields fields = ParseTrailer(buffer);
    // Worked out backwards from the end: in front of the trailer lies the main image, then the
    // boot image, then the sound.
    const qsizetype mainAt = program.size() - TrailerSize - fields.MainLength;
    const qsizetype soundAt = mainAt - fields.BootLength - SoundLength;
    // Hits the signature inside the stream header, so the image no longer counts as a stream.
    if (piece == "main") program[mainAt + 35] = 'z';
    if (piece == "sound") program[soundAt] = 'X';
    // Byte 22 of the sound holds the low byte of its channel count.
    if (piece == "channels") program[soundAt + 22] = 2;
    // The second byte of the file, the E of the ELF magic.
    if (piece == "elf") program[1] = 'X';
    // The pieces keep their distance from the end of the file, so the trailer still fits them;
    // only the end of the ELF image shows that 16 bytes are in between.
    if (piece == "gap") program.insert(soundAt, QByteArray(16, '\0'));
    if (piece == "digest") {
      // The digest area holds the marker, then the boot image's digest, then the main image's, so
      // marker and one digest are skipped. Flipping a single bit is sure to change the value.
      const qsizetype mainDigest = program.size() - TrailerSize + DigestOffset +
                                   qsizetype(DigestMarker.size()) + ImageDigestSize;
      program[mainDigest] = char(program[mainDigest] ^ 0x01);
    }
    WriteAll(Path("damaged"), program);
    const TRun run = Htpack({"info", Path("damaged")});
    // Exactly 1 here, with the closing line below: info has read the release through and found
    // damage.
    QVERIFY2(run.ExitCode == 1, qPrintable(run.Out + run.Err));
    QVERIFY2(run.Out.contains(finding), qPrintable(run.Out));
    QVERIFY(run.Out.endsWith("payload damaged\n"));
  }

  // The pieces htpack extract writes, and the command it prints, make the release they came
  // from again, byte for byte; where they cannot, it says why, and only that part differs.
  void extracted_pieces_make_the_same_release_data() {
    QTest::addColumn<QStringList>("build");  // htpack build's options, empty: the demo program
    QTest::addColumn<bool>("older");         // the release's digests taken out first
    QTest::addColumn<QStringList>("pieces");
    QTest::newRow("the demo release")
        << QStringList() << false
        << QStringList{"boot.hex", "boot.lz", "main.hex", "main.lz", "sound.wav"};
    // Quotes, a dollar sign, backticks, a semicolon and a star have to come back unchanged
    // although the printed command goes through a shell. Without a main image only the boot and
    // sound pieces are written.
    QTest::newRow("boot image alone, models ignored, texts the shell must not read")
        << QStringList{"--boot",
                       DemoDir + "/STB0210.HEX",
                       "--ignore-model",
                       "--sound",
                       DemoDir + "/WARNING.WAV",
                       "--ati3",
                       "Strato 56K \"Voice\"",
                       "--built-for",
                       "O'Brien & Sons; $HOME `id` *",
                       "--language",
                       "de",
                       "--countries",
                       "0,17,49"}
        << false << QStringList{"boot.hex", "boot.lz", "sound.wav"};
    QTest::newRow("a release made before digests were kept")
        << QStringList() << true
        << QStringList{"boot.hex", "boot.lz", "main.hex", "main.lz", "sound.wav"};
  }

  void extracted_pieces_make_the_same_release() {
    QFETCH(QStringList, build);
    QFETCH(bool, older);
    QFETCH(QStringList, pieces);
    // A directory of its own for each row, so pieces of an earlier release cannot be mistaken for
    // this one's.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString source = work.filePath("source");
    if (build.isEmpty()) {
      QVERIFY(QFile::copy(BinDir() + "/htflash", source));
    } else {
      const TRun made = Htpack(QStringList{"build", "--out", source} + build);
      QVERIFY2(made.ExitCode == 0, qPrintable(made.Err));
    }
    QByteArray original = ReadAll(source);
    const qsizetype digestArea = original.size() - TrailerSize + DigestOffset;
    // Takes the digests out of the copy before the extraction. Extract then has to say that its
    // command makes a release that differs, because a new build puts digests in.
    if (older) {
      original.replace(digestArea, DigestAreaSize, QByteArray(DigestAreaSize, '\0'));
      WriteAll(source, original);
    }

    // The space in the directory name is there on purpose: the printed command must quote its
    // paths for the shell.
    const TRun extract = Htpack({"extract", source, "--to", work.filePath("parts dir")});
    QVERIFY2(extract.ExitCode == 0, qPrintable(extract.Out + extract.Err));
    QCOMPARE(QDir(work.filePath("parts dir")).entryList(QDir::Files, QDir::Name), pieces);
    if (pieces.contains("main.hex"))
      QCOMPARE(ReadAll(work.filePath("parts dir/main.hex")), ReadAll(DemoDir + "/STM0407.HEX"));
    QCOMPARE(ReadAll(work.filePath("parts dir/boot.hex")), ReadAll(DemoDir + "/STB0210.HEX"));
    // The remark has to appear for a release without digests and must be absent in the other rows.
    QVERIFY2(extract.Out.contains("not this one byte for byte") == older, qPrintable(extract.Out));

    // The command as printed, run by the shell, onto the bare program the original was made of.
    const QString command = extract.Out.trimmed().section('\n', -1).trimmed();
    QVERIFY2(command.startsWith("htpack build --out FILE "), qPrintable(extract.Out));
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Puts the directory under test first, so the bare name htpack in the command finds this
    // program and not an installed one.
    env.insert("PATH", BinDir() + ":" + env.value("PATH"));
    shell.setProcessEnvironment(env);
    shell.setWorkingDirectory(work.path());
    // FILE is only a place for a name; it is replaced by "again", which the shell's working
    // directory turns into a file in the work directory. The command names no base, so the bare
    // program is added.
    shell.start("/bin/sh", {"-c", QString(command).replace("--out FILE", "--out again") +
                                      " --base '" + BinDir() + "/htflash-bare'"});
    QVERIFY(shell.waitForFinished(60000));
    QVERIFY2(shell.exitCode() == 0, shell.readAllStandardError().constData());
    QByteArray again = ReadAll(work.filePath("again"));
    QCOMPARE(again.size(), original.size());
    // The rebuilt release has digests where the original has zeros. After making sure of that, the
    // area is emptied in the new one too, so the comparison covers all the other bytes.
    if (older) {
      QVERIFY(again.mid(digestArea, DigestAreaSize) != original.mid(digestArea, DigestAreaSize));
      again.replace(digestArea, DigestAreaSize, QByteArray(DigestAreaSize, '\0'));
    }
    QVERIFY(again == original);
  }

  // Takes one file through both directions. The header must keep the name without its directory
  // and count only the bytes behind the header as the compressed size.
  void compress_and_expand_single_files() {
    const QString hex = DemoDir + "/STB0210.HEX";
    QCOMPARE(Htpack({"compress", hex, Path("boot.lz")}).ExitCode, 0);
    const QByteArray stream = ReadAll(Path("boot.lz"));
    const auto header = ParseLZHeader(
        std::span(reinterpret_cast<const std::uint8_t*>(stream.constData()), LZHeaderSize));
    QVERIFY(header);
    QCOMPARE(header->FileName, QByteArray("STB0210.HEX"));
    QCOMPARE(header->CompressedSize, stream.size() - LZHeaderSize);
    QCOMPARE(Htpack({"expand", Path("boot.lz"), Path("boot.hex")}).ExitCode, 0);
    QCOMPARE(ReadAll(Path("boot.hex")), ReadAll(hex));
    // Dated as the original, to the two seconds a stream header keeps.
    QVERIFY(
        qAbs(QFileInfo(Path("boot.hex")).lastModified().secsTo(QFileInfo(hex).lastModified())) <=
        2);
    // A stream compressed again is copied as it is.
    QCOMPARE(Htpack({"compress", Path("boot.lz"), Path("again.lz")}).ExitCode, 0);
    QCOMPARE(ReadAll(Path("again.lz")), stream);
  }

 private:
  QString Path(const QString& name) const { return m_dir.filePath(name); }

  // Builds the demo release at the first call and keeps it in memory, so the damage rows need not
  // build it again and do not depend on the "out" file, which other tests delete or replace. If
  // the build fails the result is empty, and the next call tries again.
  QByteArray BuildOnce() {
    if (m_built.isEmpty()) {
      if (Htpack(BuildArguments({})).ExitCode == 0) m_built = ReadAll(Path("out"));
    }
    return m_built;
  }

  // The demo build's arguments with the pairs in `change` put in place of theirs.
  QStringList BuildArguments(const QStringList& change) const {
    // These options make a build that succeeds, so a refusal in a test comes from the one option
    // it replaced.
    QList<QStringList> options = {{"--base", BinDir() + "/htflash-bare"},
                                  {"--out", Path("out")},
                                  {"--main", DemoDir + "/STM0407.HEX"},
                                  {"--boot", DemoDir + "/STB0210.HEX"},
                                  {"--sound", DemoDir + "/WARNING.WAV"},
                                  {"--ati3", "Strato 56K"},
                                  {"--main-model", "STM-4.07"},
                                  {"--boot-model", "STB-2.10"},
                                  {"--built-for", "Halvern Tarrow demo release"},
                                  {"--language", "en"},
                                  {"--countries", "4,16"}};
    QStringList arguments{"build"};
    for (const QStringList& pair : options)
      arguments << pair[0] << (!change.isEmpty() && change[0] == pair[0] ? change[1] : pair[1]);
    return arguments;
  }

  QTemporaryDir m_dir;
  // The program without a release; a built file must start with exactly these bytes.
  QByteArray m_bare;
  // Filled by BuildOnce; empty until a build has succeeded.
  QByteArray m_built;
};

// No display is needed, since the test only starts processes and reads files.
QTEST_GUILESS_MAIN(HtpackTest)
#include "tst_htpack.moc"
