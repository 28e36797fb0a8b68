/*
 * Checks how a 193-byte release trailer is parsed, encoded, applied, dumped and read from the end
 * of a program file. Test buffers start as zeros and get patches at fixed offsets, so a row states
 * just the bytes it is about. The parsed fields then go to ApplyTrailer or DumpTrailer, with a
 * fake host recording the heading or the log lines. The file tests write a program file into a
 * temporary directory and point drive C: at a subdirectory of it. The current directory, the
 * environment variable and LanguageIndex are shared by the whole process, so init sets them again
 * before each row.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "FakePayloadHost.h"
#include "messages/Errors.h"
#include "messages/MessageTable.h"
#include "payload/Trailer.h"

namespace {

struct TPatch {
  int Offset;
  QByteArray Bytes;
};

// 193 zero bytes with the given bytes written over them.
TTrailerBuffer Trailer(std::initializer_list<TPatch> patches) {
  // The braces zero the buffer before patching. Patches go in list order, so a later one wins
  // where two overlap, and Offset plus the patch length must stay within the 193 bytes.
  TTrailerBuffer buffer{};
  for (const auto& p : patches)
    std::copy(p.Bytes.begin(), p.Bytes.end(), buffer.begin() + p.Offset);
  return buffer;
}

// A text field is a length byte followed by its characters. The two are given separately so that a
// row can make them disagree: Text(3, "STB-2.10") is a 3 followed by eight characters.
QByteArray Text(int length, const char* area) {
  return QByteArray(1, char(length)) + area;
}

// All count bytes get the value first, so Flags(1, 26) is 26 bytes of 1.
QByteArray Flags(int first, int count) {
  QByteArray flags(count, '\0');
  for (int i = 0; i < count; ++i) flags[i] = char(first);
  return flags;
}

}  // namespace

// Needed for addColumn and QFETCH, which look the type up in Qt's meta-type system.
Q_DECLARE_METATYPE(TTrailerBuffer)

class TrailerTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir::setCurrent(m_dir.path()));
    m_drive = m_dir.filePath("drive");
    QVERIFY(QDir().mkpath(m_drive));
    qputenv("HTFLASH_DRIVE_C", QFile::encodeName(m_drive));
    // ApplyTrailer changes this global. Without the reset, apply_refuses_language_255 could not
    // expect to find 1 afterwards.
    LanguageIndex = 1;
  }

  void parse_reads_fields_data() {
    QTest::addColumn<TTrailerBuffer>("buffer");
    QTest::addColumn<int>("bootLength");
    QTest::addColumn<int>("mainLength");
    QTest::addColumn<QByteArray>("bootModel");
    QTest::addColumn<QByteArray>("ati3");
    QTest::addColumn<bool>("ignoreModel");
    QTest::addColumn<bool>("country4");

    // Lengths are stored low byte first: 98 5e 03 00 is 0x00035e98, or 220,824.
    QTest::newRow("no boot image, main of 220,824 bytes")
        << Trailer({{4, QByteArray::fromHex("985e0300")}}) << 0 << 220824 << QByteArray()
        << QByteArray() << false << false;
    QTest::newRow("largest positive length")
        << Trailer({{0, QByteArray::fromHex("ffffff7f")}}) << 0x7fffffff << 0 << QByteArray()
        << QByteArray() << false << false;
    // The length byte decides, not the characters after it, so 0 hides whatever the area holds.
    QTest::newRow("length byte 0 over a non-empty area")
        << Trailer({{8, Text(0, "STB-2.10")}, {78, Text(0, "Strato")}}) << 0 << 0 << QByteArray()
        << QByteArray() << false << false;
    QTest::newRow("length byte shorter than the area")
        << Trailer({{8, Text(3, "STB-2.10")}, {78, Text(6, "Strato 56K")}}) << 0 << 0
        << QByteArray("STB") << QByteArray("Strato") << false << false;
    // The length byte says 50, yet the result stops at 49 characters, so the final J is dropped.
    QTest::newRow("identification text kept to 49 of its 50 characters")
        << Trailer({{78, Text(50, "0123456789012345678901234567890123456789ABCDEFGHIJ")}}) << 0 << 0
        << QByteArray() << QByteArray("0123456789012345678901234567890123456789ABCDEFGHI") << false
        << false;
    // Byte 147 is 143 + 4, the flag of country 4. The value 1 is true; the next two rows show that
    // being non-zero is not enough.
    QTest::newRow("flag byte 1 is true") << Trailer({{26, "\x01"}, {147, "\x01"}}) << 0 << 0
                                         << QByteArray() << QByteArray() << true << true;
    QTest::newRow("flag byte 2 is false") << Trailer({{26, "\x02"}, {147, "\x02"}}) << 0 << 0
                                          << QByteArray() << QByteArray() << false << false;
    QTest::newRow("flag byte 255 is false") << Trailer({{26, "\xff"}, {147, "\xff"}}) << 0 << 0
                                            << QByteArray() << QByteArray() << false << false;
  }

  void parse_reads_fields() {
    QFETCH(TTrailerBuffer, buffer);
    const TTrailerFields fields = ParseTrailer(buffer);
    QTEST(fields.BootLength, "bootLength");
    QTEST(fields.MainLength, "mainLength");
    QTEST(fields.BootModel, "bootModel");
    QTEST(fields.Ati3Response, "ati3");
    QTEST(fields.IgnoreModel, "ignoreModel");
    QTEST(fields.AllowedCountries[4], "country4");
    // A second pass over the same buffer gives the same values.
    const TTrailerFields again = ParseTrailer(buffer);
    QCOMPARE(again.BootModel, fields.BootModel);
    QCOMPARE(again.Ati3Response, fields.Ati3Response);
  }

  // The digests are read only behind their marker; anything else there (zeros in the releases
  // made before, a marker one bit off) reads as none.
  void parse_reads_digests_data() {
    QTest::addColumn<TTrailerBuffer>("buffer");
    QTest::addColumn<bool>("digests");
    // Five marker bytes lie at 129 to 133, the eight digest bytes at 134 to 141.
    const QByteArray marker = QByteArray::fromHex("8948544401");
    const QByteArray kept = QByteArray::fromHex("0102030405060708");
    QTest::newRow("marker and digests") << Trailer({{129, marker + kept}}) << true;
    QTest::newRow("zeros, as before") << Trailer({}) << false;
    // Starting one byte later puts the digests in their usual place, but byte 129 stays 0, so the
    // marker does not match.
    QTest::newRow("marker's text bytes alone") << Trailer({{130, "HTD\x01" + kept}}) << false;
    QTest::newRow("marker of another layout")
        << Trailer({{129, QByteArray::fromHex("8948544402") + kept}}) << false;
  }

  void parse_reads_digests() {
    QFETCH(TTrailerBuffer, buffer);
    QFETCH(bool, digests);
    const TTrailerFields fields = ParseTrailer(buffer);
    QCOMPARE(fields.Digests.has_value(), digests);
    if (!digests) return;
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    // Each digest takes four of the eight bytes, boot first.
    QVERIFY((fields.Digests->Boot == TImageDigest{1, 2, 3, 4}));
    QVERIFY((fields.Digests->Main == TImageDigest{5, 6, 7, 8}));
    // Written back, the trailer is the same 193 bytes.
    QVERIFY(EncodeTrailer(fields) == buffer);
  }

  void parse_refuses_negative_length_data() {
    QTest::addColumn<TTrailerBuffer>("buffer");
    // 00 00 00 80 is 0x80000000. The top bit is the sign of a 32-bit length, so parsing raises
    // instead of returning a negative number.
    QTest::newRow("boot length top byte 128") << Trailer({{0, QByteArray::fromHex("00000080")}});
    QTest::newRow("main length top byte 255") << Trailer({{4, QByteArray::fromHex("010000ff")}});
  }

  void parse_refuses_negative_length() {
    QFETCH(TTrailerBuffer, buffer);
    QVERIFY_THROWS_EXCEPTION(EIntOverflow, ParseTrailer(buffer));
  }

  void apply_sets_language_data() {
    QTest::addColumn<int>("language");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("heading");
    // The index is the language byte plus one: 0 gives 1, and 7 gives 8.
    QTest::newRow("English") << 0 << 1 << "Modem Type Installed";
    QTest::newRow("Italian changes the heading") << 3 << 4 << "Tipi Di Modem Installato";
    QTest::newRow("Spanish") << 4 << 5 << "Modem Type Installed";
    QTest::newRow("7 is applied; lookups then fail") << 7 << 8 << "Modem Type Installed";
  }

  void apply_sets_language() {
    QFETCH(int, language);
    TTrailerFields parsed = ParseTrailer(Trailer({{142, QByteArray(1, char(language))}}));
    // Changed after parsing, so finding 1234 in applied shows that the fields were taken over from
    // parsed.
    parsed.MainLength = 1234;
    TTrailerFields applied;
    TFakePayloadHost host;
    ApplyTrailer(parsed, applied, host);
    QTEST(int(LanguageIndex), "index");
    QTEST(host.Heading, "heading");
    QCOMPARE(applied.MainLength, 1234);
  }

  void apply_refuses_language_255() {
    // Parsing accepts 255; it is applying that raises, as the index would be 256. LanguageIndex
    // must then still hold its old value.
    const TTrailerFields parsed = ParseTrailer(Trailer({{142, "\xff"}}));
    TTrailerFields applied;
    TFakePayloadHost host;
    QVERIFY_THROWS_EXCEPTION(ERangeError, ApplyTrailer(parsed, applied, host));
    QCOMPARE(int(LanguageIndex), 1);
  }

  void dump_lists_fields() {
    // One patch fills both lengths: four zero bytes for the boot image, then the main length from
    // byte 4.
    const TTrailerBuffer buffer = Trailer({{0, QByteArray::fromHex("00000000985e0300")},
                                           {8, Text(8, "STB-2.10")},
                                           {17, Text(8, "STM-4.07")},
                                           {26, "\x01"},
                                           {27, Text(27, "Halvern Tarrow demo release")},
                                           {78, Text(10, "Strato 56K")},
                                           {142, "\x02"},
                                           {143, Flags(1, 26)}});
    TFakePayloadHost host;
    DumpTrailer(ParseTrailer(buffer), host);
    // Nine entries in all. The country names are joined without a separator, and the adjacent
    // literals from "Countries" on form a single string.
    const QStringList expected = {
        "Boot Length  = 0",
        "Main Length  = 220824",
        "Boot Model   = STB-2.10",
        "Main Model   = STM-4.07",
        "Ignore Model = True",
        "Built For    = Halvern Tarrow demo release",
        "ATI3 Response= Strato 56K",
        "Language     = French",
        "Countries    = US/CanadaJapanFinlandSwedenU.K.NorwaySwitzerlandNetherlandsSouth "
        "AfricaItalyNew "
        "ZealandCzechoslovakiBelgiumDenmarkAustraliaFranceGermanyInternationalAustriaIrelandSpa"
        "inPortugalAseanKoreaUndefinedUndefined"};
    QCOMPARE(host.Log, expected);
  }

  void dump_names_no_language_outside_five() {
    TFakePayloadHost host;
    // Language 5 lies past the five names and leaves the text empty instead of failing. Byte 143 +
    // 16 is country 16, counted from 0.
    DumpTrailer(ParseTrailer(Trailer({{142, "\x05"}, {143 + 16, "\x01"}})), host);
    QCOMPARE(host.Log.at(4), "Ignore Model = False");
    QCOMPARE(host.Log.at(7), "Language     = ");
    QCOMPARE(host.Log.at(8), "Countries    = Germany");
  }

  void read_takes_last_193_bytes() {
    QByteArray program(5000, 'x');
    // The 7 in the last byte shows that the read reaches the very end of the file.
    const TTrailerBuffer trailer = Trailer({{4, QByteArray::fromHex("985e0300")}, {192, "\x07"}});
    program.append(reinterpret_cast<const char*>(trailer.data()), TrailerSize);
    WriteProgram(program);
    TTrailerBuffer buffer{};
    QVERIFY(ReadPayloadTrailer(ProgramPath(), buffer));
    QCOMPARE(buffer, trailer);
    // The copy went through drive C: and is gone; the current directory was never written.
    QCOMPARE(QDir(m_drive).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList{"program"});
  }

  void read_fails_without_change_data() {
    QTest::addColumn<int>("programSize");
    QTest::newRow("program file shorter than 193 bytes") << 192;
    QTest::newRow("empty program file") << 0;
    QTest::newRow("no program file") << -1;
    // A stripped program: its last bytes belong to the executable image.
    QTest::newRow("program without a release") << -2;
  }

  void read_fails_without_change() {
    QFETCH(int, programSize);
    if (programSize >= 0) WriteProgram(QByteArray(programSize, 'p'));
    if (programSize == -2) {
      QFile self(QCoreApplication::applicationFilePath());
      QVERIFY(self.open(QIODevice::ReadOnly));
      WriteProgram(self.readAll());
    }
    // The non-zero byte makes a failed read that cleared the buffer show up in the comparison.
    TTrailerBuffer buffer = Trailer({{0, "\x05"}});
    const TTrailerBuffer before = buffer;
    QVERIFY(!ReadPayloadTrailer(ProgramPath(), buffer));
    QCOMPARE(buffer, before);
    QVERIFY(!QFile::exists(m_drive + "/" + TrailerCopyFile));
  }

  void read_raises_when_copy_cannot_be_made() {
    // 400 bytes are enough to hold a trailer, so the call gets as far as making the copy.
    WriteProgram(QByteArray(400, 'p'));
    // A directory where the copy must go.
    QVERIFY(QDir().mkdir(m_drive + "/" + TrailerCopyFile));
    TTrailerBuffer buffer{};
    QVERIFY_THROWS_EXCEPTION(EInOutError, ReadPayloadTrailer(ProgramPath(), buffer));
    // m_dir lasts for the whole run, so the obstacle has to go before another test needs that
    // name.
    QVERIFY(QDir().rmdir(m_drive + "/" + TrailerCopyFile));
  }

 private:
  QString ProgramPath() const { return m_dir.filePath("program"); }
  // Truncating matters because a program file may remain from an earlier row. A failed QVERIFY
  // here leaves just this helper, not the calling test.
  void WriteProgram(const QByteArray& bytes) {
    QFile file(ProgramPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
  }

  QTemporaryDir m_dir;
  QString m_drive;
};

// Creates a core application without a GUI; applicationFilePath needs one.
QTEST_GUILESS_MAIN(TrailerTest)
#include "tst_trailer.moc"
