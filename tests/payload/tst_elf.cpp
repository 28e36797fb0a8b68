// Where the executable image ends, read from the open program file (its header and its two
// tables alone) as from all of its bytes: the bare utility as built, with a release behind it,
// and with headers that name what the file does not hold.

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "payload/Elf.h"
#include "payload/FileIo.h"

namespace {

// A view, not a copy: it is valid only while the byte array lives and is not changed.
std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

// Reads a little-endian number from its last byte down: 0x34 0x12 gives 0x12, then 0x12 << 8 |
// 0x34 = 0x1234. The cast keeps bytes above 0x7F from being extended with their sign. The caller
// makes sure that at + width lies within the file.
std::uint64_t Field(const QByteArray& file, qsizetype at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | std::uint8_t(file[at + i]);
  return value;
}

// The reverse of Field, lowest byte first: 20 in two bytes becomes 0x14 0x00. It overwrites in
// place and never changes the file's size.
void SetField(QByteArray& file, qsizetype at, int width, std::uint64_t value) {
  for (int i = 0; i < width; ++i) file[at + i] = char(value >> (8 * i) & 0xFF);
}

// The ELF64 header's fields, and those of a table entry.
constexpr qsizetype ProgramTableOffset = 32;
constexpr qsizetype SectionTableOffset = 40;
constexpr qsizetype ProgramEntrySize = 54;
constexpr qsizetype SectionEntrySize = 58;
// This offset and the two below count from the start of a table entry, so the entry's own position
// has to be added.
constexpr qsizetype SegmentFileSize = 32;
constexpr qsizetype SectionOffset = 24;
constexpr qsizetype SectionSize = 32;

}  // namespace

class TestElf : public QObject {
  Q_OBJECT

 private slots:
  void file_and_bytes_agree_data();
  void file_and_bytes_agree();
};

// The first column is a key that the test compares with its list of changes, so a new row needs a
// matching branch there. The second is a part of the message expected.
void TestElf::file_and_bytes_agree_data() {
  QTest::addColumn<QString>("change");
  QTest::addColumn<QString>("refusal");  // empty: the image's end is found
  QTest::newRow("as built") << ""
                            << "";
  QTest::newRow("a release behind it") << "append"
                                       << "";
  QTest::newRow("no ELF file") << "magic"
                               << "is no ELF executable";
  QTest::newRow("cut short inside its header") << "header"
                                               << "cut short inside its ELF header";
  QTest::newRow("program header table behind the end") << "program table far"
                                                       << "program headers outside the file";
  QTest::newRow("program header entries too small") << "program entry"
                                                    << "damaged ELF headers";
  QTest::newRow("a segment reaching behind the end") << "segment"
                                                     << "segment outside the file";
  QTest::newRow("section header table behind the end") << "section table far"
                                                       << "section headers outside the file";
  QTest::newRow("file cut inside the section header table") << "cut sections"
                                                            << "section headers outside the file";
  QTest::newRow("a section reaching behind the end") << "section"
                                                     << "section outside the file";
}

// Applies one change to the bytes of the bare program, asks both forms of ElfImageEnd about the
// result, and requires the same answer and the same message from them.
void TestElf::file_and_bytes_agree() {
  QFETCH(QString, change);
  QFETCH(QString, refusal);
  QFile bare(qEnvironmentVariable("HTFLASH_BIN_DIR") + QStringLiteral("/htflash-bare"));
  QVERIFY(bare.open(QIODevice::ReadOnly));
  QByteArray file = bare.readAll();
  // The minimum size keeps the header reads and edits at fixed offsets within the array.
  QVERIFY(file.size() > 4096 && file[4] == 2);  // a 64-bit ELF file
  // Read before any change is made, since the edits below need the true positions of the tables.
  const std::uint64_t programs = Field(file, ProgramTableOffset, 8);
  const std::uint64_t sections = Field(file, SectionTableOffset, 8);
  const std::uint64_t sectionEntry = Field(file, SectionEntrySize, 2);
  if (change == "append") file += QByteArray(5000, 'R');
  if (change == "magic") file[1] = 'X';
  // An ELF64 header is 64 bytes long, so 40 bytes keep the magic number but not the whole header.
  if (change == "header") file.truncate(40);
  if (change == "program table far") SetField(file, ProgramTableOffset, 8, std::uint64_t(1) << 50);
  // An ELF64 program header takes 56 bytes, so entries of 20 cannot hold one.
  if (change == "program entry") SetField(file, ProgramEntrySize, 2, 20);
  // A segment as long as the whole file passes its end as soon as it starts anywhere above offset
  // 0.
  if (change == "segment")
    SetField(file, qsizetype(programs) + SegmentFileSize, 8, std::uint64_t(file.size()));
  // The table starts inside the file but has only 10 bytes left, less than one 64-byte entry.
  if (change == "section table far") SetField(file, SectionTableOffset, 8, file.size() - 10);
  // Keeps two entries of the table, so it begins inside the file and breaks off after the second.
  if (change == "cut sections") file.truncate(qsizetype(sections + sectionEntry * 2));
  if (change == "section") {
    // The second section: the first is the null section, which holds nothing.
    const qsizetype entry = qsizetype(sections + sectionEntry);
    // Offset 1 with the file's full size ends one byte too far: in a file of 10000 bytes, at
    // 10001.
    SetField(file, entry + SectionOffset, 8, 1);
    SetField(file, entry + SectionSize, 8, std::uint64_t(file.size()));
  }

  QString fromBytes;
  const auto endFromBytes = ElfImageEnd(Bytes(file), file.size(), &fromBytes);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QFile copy(dir.filePath(QStringLiteral("program")));
  QVERIFY(copy.open(QIODevice::WriteOnly) && copy.write(file) == file.size());
  // Closed before it is opened again for reading, so that all bytes have reached the file.
  copy.close();
  TFile program = TFile::OpenRead(copy.fileName());
  QString fromFile;
  const auto endFromFile = ElfImageEnd(program, &fromFile);

  // Two refusals also compare equal here, which is why the messages are compared next and the
  // expected outcome after that.
  QCOMPARE(endFromFile, endFromBytes);
  QCOMPARE(fromFile, fromBytes);
  if (refusal.isEmpty()) {
    QVERIFY2(endFromFile.has_value(), qPrintable(fromFile));
    // What is behind the image is no part of it.
    QCOMPARE(*endFromFile, bare.size());
  } else {
    QVERIFY(!endFromFile.has_value());
    QVERIFY2(fromFile.contains(refusal), qPrintable(fromFile));
  }
}

QTEST_GUILESS_MAIN(TestElf)
#include "tst_elf.moc"
