// The capture's format as the writer writes it and the reader reads it back, what the reader
// refuses, and the capture the station keeps: uploads kept as their length and digest, records
// the writer could not take counted, and a writer that never holds its caller up.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

#include "capture/CaptureReader.h"
#include "capture/LineCapture.h"

namespace {

// Every field that is set has a value of its own, so a field lost or swapped on the way back shows
// up when headers are compared. The image's digest has 64 characters, the length of a SHA-256
// digest in hexadecimal.
TCaptureHeader Header() {
  TCaptureHeader header;
  header.utility = QStringLiteral("1.56");
  header.started = QStringLiteral("2026-12-17T22:28:26.147Z");
  header.port = QStringLiteral("COM1");
  header.lineKind = QStringLiteral("tty");
  header.address = QStringLiteral("/dev/ttyUSB0");
  header.driver = QStringLiteral("ftdi_sio");
  header.release = QStringLiteral("Strato 56K");
  header.language = QStringLiteral("en");
  header.images[QStringLiteral("boot")] = {QStringLiteral("STB-2.10"), 59149, QByteArray(64, 'a')};
  return header;
}

// Times are in microseconds and must not decrease from one record to the next, or the reader
// refuses the capture.
TCaptureRecord Record(TCaptureKind kind, qint64 time) {
  TCaptureRecord record;
  record.kind = kind;
  record.time = time;
  return record;
}

// One record of every kind, each field with a value that shows whether it came back.
std::vector<TCaptureRecord> EveryKind() {
  // All 256 byte values, so that the Tx record below shows that none is lost or changed by the
  // escaping.
  QByteArray everyByte;
  for (int b = 0; b < 256; ++b) everyByte.append(char(b));
  std::vector<TCaptureRecord> records;
  // The reference points into the vector and can dangle once another record is added, as the
  // vector may move its contents. So each record is filled in before the next call. The time comes
  // from the size before adding: 0, 1000, 2000 and so on, which keeps the order the reader
  // demands.
  auto add = [&](TCaptureKind kind) -> TCaptureRecord& {
    records.push_back(Record(kind, qint64(records.size()) * 1000));
    return records.back();
  };
  TCaptureRecord& open = add(TCaptureKind::Open);
  open.device = QStringLiteral("/dev/ttyUSB0");
  open.baud = 115200;
  open.parity = QStringLiteral("none");
  open.flow = QStringLiteral("rts/cts");
  TCaptureRecord& failed = add(TCaptureKind::OpenFailed);
  failed.device = QStringLiteral("/dev/ttyS1");
  failed.reason = QStringLiteral("Permission denied");
  add(TCaptureKind::Baud).baud = 9600;
  add(TCaptureKind::Set).lines = {{QStringLiteral("dtr"), true}, {QStringLiteral("rts"), false}};
  add(TCaptureKind::Seen).lines = {{QStringLiteral("cts"), true},
                                   {QStringLiteral("dsr"), false},
                                   {QStringLiteral("dcd"), true},
                                   {QStringLiteral("ri"), false}};
  TCaptureRecord& confirm = add(TCaptureKind::Confirm);
  confirm.what = QStringLiteral("baud");
  confirm.value = QStringLiteral("115200");
  add(TCaptureKind::Tx).data = everyByte;
  // The length is given because the data holds a zero byte, where a plain C string would end: six
  // bytes up to the second line end, then the zero, a quote and a backslash make 9.
  add(TCaptureKind::Rx).data = QByteArray("\r\nOK\r\n\0\"\\", 9);
  add(TCaptureKind::Discard).count = 4096;
  add(TCaptureKind::Close).count = 12;
  add(TCaptureKind::Fail).reason = QStringLiteral("the device disappeared (unplugged?)");
  // The three upload records must stay in this order. The reader refuses an end outside an upload,
  // and an end whose "same" contradicts an earlier upload-differs record, hence same = false
  // below.
  TCaptureRecord& upload = add(TCaptureKind::Upload);
  upload.image = QStringLiteral("main");
  upload.size = 519353;
  upload.sha256 = QByteArray(64, '0');
  add(TCaptureKind::UploadDiffers).count = 777;
  TCaptureRecord& end = add(TCaptureKind::UploadEnd);
  end.count = 519353;
  // Sixteen digits four times over give the 64 that the reader demands; unlike a row of equal
  // digits, they would also show a digest that was cut or shifted.
  end.sha256 = QByteArray("0123456789abcdef").repeated(4);
  end.same = false;
  TCaptureRecord& step = add(TCaptureKind::Step);
  step.step = 25;
  step.text = QStringLiteral("ready boot");
  TCaptureRecord& log = add(TCaptureKind::Log);
  log.row = 14;
  // Text of another language, a control character and a character beyond the first plane.
  log.text = QStringLiteral("Flash abgeschlossen: \u00fc\u00df \x1b[0m \U0001F600 \"q\"");
  // A log record with no row set, to show that the missing number survives as missing.
  add(TCaptureKind::Log).text = QStringLiteral("a line of its own");
  TCaptureRecord& lost = add(TCaptureKind::Lost);
  lost.count = 3;
  lost.reason = QStringLiteral("the disk did not keep up");
  // Has to stay last: the reader refuses a record that follows the end, and takes the capture as
  // complete because of it.
  add(TCaptureKind::End);
  return records;
}

// The encoders supply the line ends, so the pieces are simply put one after another, header first.
QByteArray Encode(const TCaptureHeader& header, const std::vector<TCaptureRecord>& records) {
  QByteArray bytes = EncodeCaptureHeader(header);
  for (const TCaptureRecord& r : records) bytes += EncodeCaptureRecord(r);
  return bytes;
}

// A small, whole capture: its lines one by one, for the damaged ones to change.
QList<QByteArray> GoodLines() {
  std::vector<TCaptureRecord> records;
  TCaptureRecord step = Record(TCaptureKind::Step, 0);
  step.step = 1;
  records.push_back(step);
  TCaptureRecord tx = Record(TCaptureKind::Tx, 1000);
  tx.data = "AT\r";
  records.push_back(tx);
  TCaptureRecord rx = Record(TCaptureKind::Rx, 51000);
  rx.data = "AT\r\r\nOK\r\n";
  records.push_back(rx);
  records.push_back(Record(TCaptureKind::End, 60000));
  QList<QByteArray> lines = Encode(Header(), records).split('\n');
  lines.removeLast();  // after the last line end
  return lines;
}

// Undoes the split in GoodLines: the last line gets its line end back, without which the reader
// would call it cut short.
QByteArray Join(const QList<QByteArray>& lines) {
  return lines.join('\n') + '\n';
}

}  // namespace

// Records are first checked as plain bytes through the encoders and ReadCapture. The later tests
// drive a TLineCapture, which decides itself which records to write, and read its file back.
class TestCaptureFormat : public QObject {
  Q_OBJECT

 private slots:
  void every_record_comes_back_as_written();
  void lines_read_as_a_person_and_jq_expect_data();
  void lines_read_as_a_person_and_jq_expect();
  void reader_refuses_damaged_captures_data();
  void reader_refuses_damaged_captures();
  void reader_refuses_what_is_no_capture_file();
  void capture_without_its_end_reads_as_not_closed();
  void upload_of_the_image_is_kept_as_its_length_and_digest();
  void upload_that_leaves_the_image_is_kept_whole_from_there();
  void line_events_end_an_upload_where_the_line_stops_data();
  void line_events_end_an_upload_where_the_line_stops();
  void records_beyond_the_limit_are_counted_not_written();
  void writer_never_holds_its_caller_up();
};

void TestCaptureFormat::every_record_comes_back_as_written() {
  const TCaptureHeader header = Header();
  const std::vector<TCaptureRecord> records = EveryKind();
  const QByteArray bytes = Encode(header, records);
  // The line's bytes are ASCII in the file; only outside text keeps its own characters.
  for (const QByteArray& line : bytes.split('\n')) {
    // Log lines are left out because their text is written as UTF-8. For the others a byte above
    // 0x7E fails whether char is signed or not: as a signed value it is negative and falls below
    // 0x20.
    if (!line.contains("\"kind\":\"log\"")) {
      for (const char c : line) QVERIFY2(c >= 0x20 && c < 0x7F, line.constData());
    }
  }
  const TCaptureRead read = ReadCapture(bytes);
  QVERIFY2(read.capture, qPrintable(read.error));
  QCOMPARE(read.capture->header, header);
  // Compared before the loop, which uses one index for both lists.
  QCOMPARE(read.capture->records.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The records are compared whole, and the kind's name tells which one failed.
    QVERIFY2(read.capture->records[i] == records[i], CaptureKindName(records[i].kind).data());
  }
  QVERIFY(read.capture->complete);
}

// The encoding already happens here, while the rows are built, so the test itself has nothing left
// but to compare two byte strings.
void TestCaptureFormat::lines_read_as_a_person_and_jq_expect_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<QByteArray>("expected");
  TCaptureRecord tx = Record(TCaptureKind::Tx, 1523400);
  tx.data = QByteArray("ATI3\r\n\x1b\xff\"\\", 10);
  QTest::newRow("bytes escaped, printable ASCII kept")
      << EncodeCaptureRecord(tx)
      << QByteArray(R"({"t":1523400,"kind":"tx","data":"ATI3\r\n\u001b\u00ff\"\\"})"
                    "\n");
  TCaptureRecord end = Record(TCaptureKind::UploadEnd, 7);
  end.count = 59149;
  end.sha256 = QByteArray(64, 'e');
  end.same = true;
  QTest::newRow("upload kept as length and digest")
      << EncodeCaptureRecord(end)
      << QByteArray(R"({"t":7,"kind":"upload-end","bytes":59149,"sha256":")") +
             QByteArray(64, 'e') + "\",\"same\":true}\n";
  // Log text is treated differently from line data: the u umlaut stays as its two UTF-8 bytes c3
  // bc, while the control character 7 is still escaped.
  TCaptureRecord log = Record(TCaptureKind::Log, 9);
  log.row = 3;
  log.text = QStringLiteral("Modem gefunden \u00fc\x07");
  QTest::newRow("log row in its own language")
      << EncodeCaptureRecord(log)
      << QByteArray(R"({"t":9,"kind":"log","row":3,"text":"Modem gefunden )") + "\xc3\xbc" +
             "\\u0007\"}\n";
  // Port, address, driver, release and language are left empty and must be absent from the output,
  // whereas the list of images is written even when it is empty. The start time is arbitrary text
  // to the encoder.
  TCaptureHeader header;
  header.utility = QStringLiteral("1.56");
  header.started = QStringLiteral("S");
  header.lineKind = QStringLiteral("rfc2217");
  QTest::newRow("header")
      << EncodeCaptureHeader(header)
      << QByteArray(R"({"format":"htflash-capture","version":1,"utility":"1.56","started":"S",)"
                    R"("line":{"kind":"rfc2217"},"release":{"images":{}}})"
                    "\n");
}

// The format stays as it is once captures exist: these lines are what the schema document shows.
void TestCaptureFormat::lines_read_as_a_person_and_jq_expect() {
  QFETCH(QByteArray, line);
  QFETCH(QByteArray, expected);
  QCOMPARE(line, expected);
}

void TestCaptureFormat::reader_refuses_damaged_captures_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("error");  // a pattern the whole error must match

  const QList<QByteArray> good = GoodLines();
  // The rows below count on five lines; if GoodLines changes, this fails before they damage the
  // wrong one.
  QCOMPARE(good.size(), 5);
  // Lines are counted from 1 in these helpers, as in the reader's messages. Each works on its own
  // copy, so no row inherits another's damage.
  const auto replaced = [&good](int line, const QByteArray& text) {
    QList<QByteArray> lines = good;
    lines[line - 1] = text;
    return Join(lines);
  };
  // If the text to be replaced is not found, the capture stays whole, is read without error and
  // fails the row, so a stale pattern cannot pass unnoticed.
  const auto changed = [&good](int line, const QByteArray& from, const QByteArray& to) {
    QList<QByteArray> lines = good;
    lines[line - 1].replace(from, to);
    return Join(lines);
  };
  // The new text becomes the line with the given number, and the old one moves down.
  const auto inserted = [&good](int before, const QByteArray& text) {
    QList<QByteArray> lines = good;
    lines.insert(before - 1, text);
    return Join(lines);
  };
  const QByteArray whole = Join(good);

  QTest::newRow("empty") << QByteArray() << "^is empty$";
  // Ten bytes off the end reach into the end record itself.
  QTest::newRow("truncated inside a record")
      << whole.left(whole.size() - 10) << "^line 5 is cut short: the capture is truncated$";
  // Here the record is whole and just its line end is gone. That still counts as cut short, since
  // a reader cannot tell whether more was to follow.
  QTest::newRow("truncated before the last line end")
      << whole.chopped(1) << "^line 5 is cut short: the capture is truncated$";
  QTest::newRow("times going backwards")
      << changed(4, "\"t\":51000", "\"t\":999")
      << "^line 4 goes back in time: 999 microseconds after 1000$";
  QTest::newRow("unknown version")
      << changed(1, "\"version\":1", "\"version\":2")
      << "^is of version 2 of the capture format; this reader knows version 1$";
  QTest::newRow("version as text") << changed(1, "\"version\":1", "\"version\":\"1\"")
                                   << "^line 1: \"version\" is no whole number from 1 to \\d+$";
  QTest::newRow("another format") << changed(1, "htflash-capture", "pcap")
                                  << "^is no capture: its first line is no htflash-capture header$";
  // Without its first line the capture begins with the step record, which is then judged as a
  // header.
  QTest::newRow("records without a header") << Join(good.mid(1)) << "^is no capture: ";
  QTest::newRow("oversized record") << inserted(4, "{\"t\":2000,\"kind\":\"tx\",\"data\":\"" +
                                                       QByteArray(MaxCaptureLine, 'A') + "\"}")
                                    << "^line 4 is longer than 65536 bytes$";
  // The pattern ends at the colon because the JSON parser's own reason follows. The array in the
  // next row is valid JSON of the wrong type, so its message stops without a reason.
  QTest::newRow("line that is no JSON")
      << replaced(3, "{\"t\":1000,\"kind\":\"tx\",") << "^line 3 is no JSON object: ";
  QTest::newRow("line that is a JSON array")
      << replaced(3, "[1000,\"tx\"]") << "^line 3 is no JSON object$";
  QTest::newRow("blank line") << inserted(3, "") << "^line 3 is no JSON object: ";
  QTest::newRow("unknown kind") << changed(3, "\"tx\"", "\"teleport\"")
                                << "^line 3: the kind \"teleport\" is unknown to version 1$";
  QTest::newRow("time missing") << changed(3, "\"t\":1000,", "") << "^line 3: \"t\" is missing$";
  QTest::newRow("time below zero")
      << changed(2, "\"t\":0", "\"t\":-1") << "^line 2: \"t\" is no whole number";
  QTest::newRow("time not whole") << changed(3, "\"t\":1000", "\"t\":1000.5")
                                  << "^line 3: \"t\" is no whole number";
  QTest::newRow("bytes missing") << changed(3, ",\"data\":\"AT\\r\"", "")
                                 << "^line 3: \"data\" is missing$";
  // U+0100 is 256, the first character past the values a byte can hold.
  QTest::newRow("a character that stands for no byte")
      << changed(3, "AT\\r", "AT\\u0100")
      << "^line 3: \"data\" holds the character U\\+0100, which stands for no byte$";
  QTest::newRow("bytes as a number")
      << changed(3, "\"AT\\r\"", "65") << "^line 3: \"data\" is no text$";
  // Appended after the end record and later than it in time, so its position is the one thing
  // wrong.
  QTest::newRow("record after the end") << whole + "{\"t\":70000,\"kind\":\"rx\",\"data\":\"\"}\n"
                                        << "^line 6 follows the end record$";
  // Three characters instead of 64, and in upper case.
  QTest::newRow("digest that is no digest")
      << inserted(
             4, "{\"t\":2000,\"kind\":\"upload\",\"image\":\"boot\",\"size\":5,\"sha256\":\"ABC\"}")
      << "^line 4: \"sha256\" is no SHA-256 digest in lower-case hexadecimal$";
  // A well-formed digest, so that the rows using it are refused for where their records stand and
  // not for their form.
  const QByteArray digest(64, 'c');
  QTest::newRow("upload ending that began nowhere")
      << inserted(4, "{\"t\":2000,\"kind\":\"upload-end\",\"bytes\":5,\"sha256\":\"" + digest +
                         "\",\"same\":true}")
      << "^line 4: \"upload-end\" stands outside an upload$";
  const QByteArray begin =
      "{\"t\":2000,\"kind\":\"upload\",\"image\":\"boot\",\"size\":5,\"sha256\":\"" + digest +
      "\"}";
  QTest::newRow("upload that begins twice")
      << inserted(4, begin + "\n" + begin)
      << "^line 5: an upload begins before the last one ended$";
  QTest::newRow("upload whose end denies that it left the image")
      << inserted(4, begin +
                         "\n{\"t\":2001,\"kind\":\"upload-differs\",\"at\":3}\n"
                         "{\"t\":2002,\"kind\":\"upload-end\",\"bytes\":5,\"sha256\":\"" +
                         digest + "\",\"same\":true}")
      << "^line 6: \"same\" of \"upload-end\" disagrees with the upload's records$";
  QTest::newRow("control line that is neither on nor off")
      << inserted(4, "{\"t\":2000,\"kind\":\"seen\",\"cts\":1}")
      << "^line 4: \"cts\" is neither true nor false$";
}

// Besides the refusal, the reason must fit on one line and match the row's pattern, which is
// searched for and therefore carries its own anchors.
void TestCaptureFormat::reader_refuses_damaged_captures() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, error);
  const TCaptureRead read = ReadCapture(bytes);
  QVERIFY2(!read.capture, "a damaged capture was read");
  QVERIFY2(!read.error.contains('\n'), qPrintable(read.error));
  QVERIFY2(QRegularExpression(error).match(read.error).hasMatch(), qPrintable(read.error));
}

void TestCaptureFormat::reader_refuses_what_is_no_capture_file() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString fifo = dir.filePath(QStringLiteral("pipe"));
  QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // The kind of file has to be found out without waiting: an ordinary open for reading on a pipe
  // with no writer would block, and the test would hang here.
  QCOMPARE(ReadCaptureFile(fifo).error, fifo + QStringLiteral(" is no plain file"));
  QCOMPARE(ReadCaptureFile(dir.path()).error, dir.path() + QStringLiteral(" is no plain file"));
  QCOMPARE(ReadCaptureFile(dir.filePath(QStringLiteral("none"))).error,
           dir.filePath(QStringLiteral("none")) + QStringLiteral(": No such file or directory"));
  // Refused by its size, before anything is read.
  const QString huge = dir.filePath(QStringLiteral("huge.jsonl"));
  QFile file(huge);
  // resize() gives the file its length without the test writing 64 MB. The limit is 64 * 1024 *
  // 1024 = 67108864, and one byte more is the smallest size refused.
  QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(MaxCaptureFile + 1));
  file.close();
  QCOMPARE(ReadCaptureFile(huge).error,
           huge + QStringLiteral(" is 67108865 bytes long; a capture is at most 67108864"));
  const QString damaged = dir.filePath(QStringLiteral("damaged.jsonl"));
  QFile out(damaged);
  QVERIFY(out.open(QIODevice::WriteOnly));
  // The same damage as in the in-memory rows, to show that the path is put in front of the
  // reader's message.
  out.write(Join(GoodLines()).chopped(3));
  out.close();
  QCOMPARE(ReadCaptureFile(damaged).error,
           damaged + QStringLiteral(": line 5 is cut short: the capture is truncated"));
}

// The lines that remain are all whole, which sets this apart from a truncated capture: it is
// accepted with its three records and merely marked as not complete.
void TestCaptureFormat::capture_without_its_end_reads_as_not_closed() {
  QList<QByteArray> lines = GoodLines();
  lines.removeLast();
  const TCaptureRead read = ReadCapture(Join(lines));
  QVERIFY2(read.capture, qPrintable(read.error));
  QVERIFY(!read.capture->complete);
  QCOMPARE(read.capture->records.size(), std::size_t(3));
}

namespace {

// A capture of its own in a temporary folder, read back when finished.
class TCaptureFile {
 public:
  explicit TCaptureFile(TCaptureLimits limits = {}) {
    QString why;
    auto writer = TCaptureWriter::Create(Path(), why, limits);
    if (writer) m_capture = std::make_unique<TLineCapture>(std::move(writer), Header());
  }
  QString Path() const { return m_dir.filePath(QStringLiteral("capture.jsonl")); }
  TLineCapture& Capture() { return *m_capture; }
  // Finishing comes before reading, since it completes the file with its closing records.
  TCaptureRead Finish() {
    m_capture->Finish();
    return ReadCaptureFile(Path());
  }

 private:
  // Declared before the capture, so it is destroyed after it: the folder is removed once the
  // capture that writes into it is gone.
  QTemporaryDir m_dir;
  std::unique_ptr<TLineCapture> m_capture;
};

std::vector<TCaptureKind> Kinds(const TCapture& capture) {
  std::vector<TCaptureKind> kinds;
  for (const TCaptureRecord& r : capture.records) kinds.push_back(r.kind);
  return kinds;
}

// toHex() gives lower-case digits, the form in which the reader accepts digests.
QByteArray Sha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// 2000 lines of 9 + 32 + 4 = 45 bytes make 90000 bytes. The line's number is part of its text, so
// no two lines are alike and a shifted or repeated block would not match.
QByteArray Image() {
  QByteArray text;
  for (int i = 0; i < 2000; ++i)
    text += ":10000000" + QByteArray::number(i, 16).rightJustified(32, '0') + "FF\r\n";
  return text;
}

}  // namespace

void TestCaptureFormat::upload_of_the_image_is_kept_as_its_length_and_digest() {
  TCaptureFile file;
  TLineCapture& capture = file.Capture();
  const QByteArray image = Image();
  capture.NoteStep(25, QStringLiteral("ready boot"));
  capture.NoteStep(25, QStringLiteral("ready boot"));  // the same step again: noted once
  capture.NoteSent("AT{A}\r");
  // Received bytes are handed over separately from sent ones and get a record of their own.
  capture.NoteReceived("AT{A}\r\r\nProg HEX\r\n");
  // The digest the release's check made, as the station hands it over.
  capture.BeginUpload(QStringLiteral("boot"), image, Sha256(image).toUpper());
  // 90000 bytes go out as ten blocks of 8191 and a last one of 8090. The blocks do not end where
  // the image's lines do, so the comparison with the image cannot rely on whole lines.
  for (qsizetype at = 0; at < image.size(); at += 8191) {
    capture.NoteSent(image.mid(at, 8191));
    capture.NoteDrained();  // the line took each block; the upload is not over until the last
    // Bytes received in the middle of the upload must not end it; they are kept as an Rx record
    // between its beginning and its end.
    if (at == 0) capture.NoteReceived("\x11");
  }
  capture.NoteSent("ATGM\r");  // after the upload ended by itself: a command again
  const TCaptureRead read = file.Finish();
  QVERIFY2(read.capture, qPrintable(read.error));
  const auto& r = read.capture->records;
  using K = TCaptureKind;
  // Fixes the order that the indexes below depend on: the upload is record 3, its end record 5 and
  // the command after it record 6. The eleven blocks sent leave no Tx record.
  QCOMPARE(Kinds(*read.capture),
           (std::vector<K>{K::Step, K::Tx, K::Rx, K::Upload, K::Rx, K::UploadEnd, K::Tx, K::End}));
  QCOMPARE(r[3].image, QStringLiteral("boot"));
  QCOMPARE(r[3].size, image.size());
  // The digest was handed over in upper case and must be stored in lower case, or the reader would
  // refuse it.
  QCOMPARE(r[3].sha256, Sha256(image));
  QCOMPARE(r[5].count, image.size());
  QCOMPARE(r[5].sha256, Sha256(image));
  QVERIFY(r[5].same);
  QCOMPARE(r[6].data, QByteArray("ATGM\r"));
  // The whole capture of this upload of 100 KB stays small.
  QVERIFY2(QFileInfo(file.Path()).size() < 2000,
           qPrintable(QString::number(QFileInfo(file.Path()).size())));
}

void TestCaptureFormat::upload_that_leaves_the_image_is_kept_whole_from_there() {
  TCaptureFile file;
  TLineCapture& capture = file.Capture();
  const QByteArray image = Image();
  QByteArray sent = image;
  // Byte 20000 is a filler zero in the image, so X really differs. It lies inside the third block,
  // which starts at 16382, so the point of difference has to be found within a block and not just
  // at its start.
  sent[20000] = 'X';
  // Eight bytes past the image's end, which must be kept as well.
  sent += "trailing";
  capture.BeginUpload(QStringLiteral("main"), image);
  for (qsizetype at = 0; at < sent.size(); at += 8191) capture.NoteSent(sent.mid(at, 8191));
  capture.NoteDrained();
  capture.EndUpload();
  const TCaptureRead read = file.Finish();
  QVERIFY2(read.capture, qPrintable(read.error));
  QByteArray rebuilt;
  // Points into the records held by read, which stays unchanged until the test ends.
  const TCaptureRecord* end = nullptr;
  for (const TCaptureRecord& r : read.capture->records) {
    if (r.kind == TCaptureKind::UploadDiffers) {
      QCOMPARE(r.count, qint64(20000));
      // Put in place of anything gathered so far. The Tx records that follow then add the bytes
      // from 20000 on, beginning with the X.
      rebuilt = image.left(r.count);
    }
    if (r.kind == TCaptureKind::Tx) rebuilt += r.data;
    if (r.kind == TCaptureKind::UploadEnd) end = &r;
  }
  // The image's bytes up to where it left them, then every byte as sent.
  QCOMPARE(rebuilt, sent);
  QVERIFY(end);
  // 90008: all that was sent, with the trailing bytes, not the image's size.
  QCOMPARE(end->count, sent.size());
  QCOMPARE(end->sha256, Sha256(sent));
  QVERIFY(!end->same);
}

// The kinds are passed as int, the column's type, and turned back into the enumeration in the
// test.
void TestCaptureFormat::line_events_end_an_upload_where_the_line_stops_data() {
  QTest::addColumn<int>("stop");
  QTest::newRow("the line failed") << int(TCaptureKind::Fail);
  QTest::newRow("output thrown away") << int(TCaptureKind::Discard);
  QTest::newRow("closed, dropping what was unsent") << int(TCaptureKind::Close);
}

void TestCaptureFormat::line_events_end_an_upload_where_the_line_stops() {
  QFETCH(int, stop);
  using K = TCaptureKind;
  const QByteArray image = Image();
  TCaptureFile file;
  TLineCapture& capture = file.Capture();
  capture.BeginUpload(QStringLiteral("main"), image);
  capture.NoteSent(image.left(5000));
  // 5000 of 90000 bytes are out, so a drained line alone must not be taken for the end of the
  // upload.
  capture.NoteDrained();  // not the whole image yet: the upload goes on
  if (K(stop) == K::Fail) capture.NoteFailed(QStringLiteral("the device disappeared (unplugged?)"));
  if (K(stop) == K::Discard) capture.NoteDiscarded(4000);
  if (K(stop) == K::Close) capture.NoteClosed(4000);
  const TCaptureRead read = file.Finish();
  QVERIFY2(read.capture, qPrintable(read.error));
  // The upload's end has to stand before the event that stopped it, although that event is what
  // causes it.
  QCOMPARE(Kinds(*read.capture), (std::vector<K>{K::Upload, K::UploadEnd, K(stop), K::End}));
  const TCaptureRecord& end = read.capture->records[1];
  // Counts what was handed to the line, even where 4000 bytes were then thrown away; the event's
  // own record carries that number.
  QCOMPARE(end.count, qint64(5000));
  QCOMPARE(end.sha256, Sha256(image.left(5000)));
  // The part sent agrees with the image as far as it goes, so "same" is true although the upload
  // is incomplete. Whether it was whole is told by the count.
  QVERIFY(end.same);
}

void TestCaptureFormat::records_beyond_the_limit_are_counted_not_written() {
  TCaptureLimits limits;
  // Small enough that 100 short records cannot all fit.
  limits.file = 1500;
  TCaptureFile file(limits);
  TLineCapture& capture = file.Capture();
  for (int i = 0; i < 100; ++i) capture.NoteSent("ATI3\r");
  QVERIFY(capture.Lost() > 0);
  const TCaptureRead read = file.Finish();
  QVERIFY2(read.capture, qPrintable(read.error));
  QVERIFY(read.capture->complete);
  const auto& r = read.capture->records;
  // The last record is the end, so the one before it has to be the account of what was lost.
  QCOMPARE(r[r.size() - 2].kind, TCaptureKind::Lost);
  QCOMPARE(r[r.size() - 2].count, capture.Lost());
  QCOMPARE(r[r.size() - 2].reason, QStringLiteral("the capture reached its size limit"));
  // Nothing may vanish unaccounted for: without the Lost and End records, those written and those
  // lost add up to the 100 sent. If 30 fitted, there would be 32 records and 70 lost.
  QCOMPARE(qint64(r.size()) - 2 + capture.Lost(), qint64(100));
  struct stat st {};
  QCOMPARE(::stat(QFile::encodeName(file.Path()).constData(), &st), 0);
  // The closing records may go past the limit, but by no more than the room set aside for them;
  // otherwise a full capture could not say that it is full.
  QVERIFY(st.st_size <= limits.file + TCaptureWriter::ClosingRoom);
  // The mask removes the file type bits; what is left must let the owner alone read and write.
  QCOMPARE(st.st_mode & 0777, mode_t(0600));
}

// A disk that takes nothing (a pipe nobody reads) costs the caller no wait: the queue fills,
// what does not fit is counted, and the end waits a bounded time. When the disk comes back the
// capture is finished whole, saying what was lost.
void TestCaptureFormat::writer_never_holds_its_caller_up() {
  int pipe[2];
  QCOMPARE(::pipe2(pipe, O_CLOEXEC), 0);
  TCaptureLimits limits;
  // The 500 blocks of 4096 bytes below come to about 2 MB, far more than a queue of 64 KB and an
  // unread pipe can take, so records must be lost.
  limits.queue = 64 * 1024;
  QByteArray written;
  std::thread disk;
  qint64 lost = 0;
  {
    TLineCapture capture(std::make_unique<TCaptureWriter>(pipe[1], limits), Header());
    QElapsedTimer clock;
    clock.start();
    const QByteArray block(4096, 'x');
    for (int i = 0; i < 500; ++i) capture.NoteSent(block);
    // Measures the calls alone; a single one that waited for the pipe would never return, as
    // nobody reads yet.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(capture.Lost() > 0);
    // One record more than the 500 blocks, which is why the total at the end is 501.
    capture.NoteReceived("OK");
    clock.restart();
    capture.Finish();
    const auto waited = std::chrono::milliseconds(clock.elapsed());
    // Checked from both sides: giving up too early would drop a capture that a slow disk could
    // still take, and waiting longer would hold up the caller. The 50 milliseconds allow for
    // timers that fire slightly early.
    QVERIFY2(waited >= TCaptureWriter::FileWait - std::chrono::milliseconds(50) &&
                 waited < TCaptureWriter::FileWait + std::chrono::seconds(1),
             qPrintable(QString::number(waited.count())));
    QCOMPARE(capture.Error(), QStringLiteral("the disk did not take it in time"));
    // Copied out because the capture is destroyed at the end of this block while the count is
    // needed after it.
    lost = capture.Lost();
    // Reading starts after Finish() has given up and goes on while the capture is destroyed. The
    // loop ends when the pipe's writing end is closed; the test itself closes just the reading
    // end.
    disk = std::thread([&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
    });
  }
  // Outside the block, so that the capture is gone before the wait; joining while it still held
  // the pipe open could wait forever. After it, written belongs to this thread again.
  disk.join();
  ::close(pipe[0]);
  const TCaptureRead read = ReadCapture(written);
  QVERIFY2(read.capture, qPrintable(read.error));
  QVERIFY(read.capture->complete);
  qint64 kept = 0;
  qint64 said = 0;
  for (const TCaptureRecord& r : read.capture->records) {
    if (r.kind == TCaptureKind::Tx || r.kind == TCaptureKind::Rx) ++kept;
    // Added up, so the sum holds whether the losses are told in one record or in several.
    if (r.kind == TCaptureKind::Lost) said += r.count;
  }
  // The count the capture gave after timing out must be the one in the file, so nothing more was
  // lost while the queue was emptied.
  QCOMPARE(said, lost);
  QCOMPARE(kept + lost, qint64(501));
}

QTEST_GUILESS_MAIN(TestCaptureFormat)
#include "tst_capture_format.moc"
