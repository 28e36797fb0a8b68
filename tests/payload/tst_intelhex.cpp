// The Intel HEX check on text that arrives in pieces, as an image does while it is expanded:
// the verdict, the counts and the place of the first fault are those of the whole text, however
// the text is cut, records of every length included.

#include <QtTest>

#include "payload/IntelHex.h"

namespace {

// A record of `length` data bytes (each its index), of `type`, with its checksum and CR LF.
QByteArray Record(int length, int type = 0, int address = 0) {
  QByteArray bytes;
  bytes.append(char(length));
  bytes.append(char(address >> 8));
  bytes.append(char(address));
  bytes.append(char(type));
  for (int i = 0; i < length; ++i) bytes.append(char(i));
  int sum = 0;
  for (const char b : bytes) sum += std::uint8_t(b);
  bytes.append(char(-sum));
  return ':' + bytes.toHex().toUpper() + "\r\n";
}

const QByteArray End = ":00000001FF\r\n";

// Records of every length from 0 to 255 bytes: the digits of a record are read many at a time.
const QByteArray EveryLength = [] {
  QByteArray text;
  for (int length = 0; length <= 255; ++length) text += Record(length, 0, length);
  return text + End;
}();

TIntelHexCheck InPieces(const QByteArray& text, qsizetype piece) {
  TIntelHexChecker checker;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.constData());
  for (qsizetype at = 0; at < text.size(); at += piece)
    checker.Feed({bytes + at, std::size_t(std::min(piece, text.size() - at))});
  return checker.Finish();
}

}  // namespace

class TestIntelHex : public QObject {
  Q_OBJECT

 private slots:
  void verdict_does_not_depend_on_the_pieces_data();
  void verdict_does_not_depend_on_the_pieces();
};

void TestIntelHex::verdict_does_not_depend_on_the_pieces_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("error");  // empty: sound
  QTest::addColumn<int>("errorLine");

  QByteArray lowerDigit = EveryLength;
  const qsizetype letter = lowerDigit.indexOf('F', 100);
  lowerDigit[letter] = 'f';  // the same byte
  QByteArray wrongSum = EveryLength;
  const qsizetype longRecord = EveryLength.indexOf(Record(200, 0, 200));
  wrongSum[longRecord + 300] = wrongSum[longRecord + 300] == '0' ? '1' : '0';
  QByteArray noDigit = EveryLength;
  noDigit[longRecord + 100] = 'G';

  QTest::newRow("records of every length") << EveryLength << "" << 0;
  QTest::newRow("a lower-case digit") << lowerDigit << "" << 0;
  QTest::newRow("a digit changed deep in a long record") << wrongSum << "checksum wrong" << 201;
  QTest::newRow("a character that is no digit") << noDigit << "no hex digit" << 201;
  QTest::newRow("a record longer than any")
      << Record(16) + ':' + QByteArray(600, '0') + "\r\n" + End << "record too long" << 2;
  QTest::newRow("a byte count that does not fit")
      << Record(16) + ":05" + Record(4).mid(3) + End << "does not match" << 2;
  QTest::newRow("a carriage return alone ends no line")
      << Record(16).replace("\r\n", "\r") + End << "no hex digit" << 1;
  QTest::newRow("a line after the end") << End + Record(1) << "after the end-of-file" << 2;
  QTest::newRow("no end record") << Record(16) + Record(16) << "no end-of-file" << 2;
  QTest::newRow("no line end after the end record") << Record(16) + ":00000001FF"
                                                    << "without a line end" << 2;
}

void TestIntelHex::verdict_does_not_depend_on_the_pieces() {
  QFETCH(QByteArray, text);
  QFETCH(QString, error);
  QFETCH(int, errorLine);
  const TIntelHexCheck whole = CheckIntelHex(
      {reinterpret_cast<const std::uint8_t*>(text.constData()), std::size_t(text.size())});
  QCOMPARE(whole.Ok, error.isEmpty());
  QVERIFY2(whole.Error.contains(error), qPrintable(whole.Error));
  QCOMPARE(whole.ErrorLine, errorLine);
  for (const qsizetype piece : {1, 2, 3, 7, 16, 45, 77, 521, 4096}) {
    const TIntelHexCheck cut = InPieces(text, piece);
    const QString row = QStringLiteral("pieces of %1").arg(piece);
    QVERIFY2(cut.Ok == whole.Ok && cut.Error == whole.Error, qPrintable(row + ": " + cut.Error));
    QVERIFY2(cut.Records == whole.Records && cut.DataBytes == whole.DataBytes, qPrintable(row));
    QVERIFY2(cut.ErrorLine == whole.ErrorLine && cut.ErrorOffset == whole.ErrorOffset,
             qPrintable(row));
  }
}

QTEST_GUILESS_MAIN(TestIntelHex)
#include "tst_intelhex.moc"
