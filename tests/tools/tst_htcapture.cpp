// htcapture as a person meets it: the timeline of a small capture, and where two runs part.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Runs the htcapture program as a child process on small capture files and checks its exit code
// and the text it prints. A test builds the bytes of a capture with Changed, which edits a fixed
// list of records and puts the header in front, stores them through Write in a temporary directory
// that the tests share, and hands the path to Htcapture. The show tests check the timeline as text
// and as JSON, and the refusal of a damaged capture. The diff tests compare the plain run with an
// edited copy, mostly as rows of a table.
const QByteArray Header =
    R"({"format":"htflash-capture","version":1,"utility":"1.56","started":"2026-12-17T22:28:26.147Z",)"
    R"("port":"COM1","line":{"kind":"tty","address":"/dev/ttyUSB0","driver":"ftdi_sio"},)"
    R"("release":{"ident":"Strato 56K","language":"en","images":{}}})";

// A short run: the probe, a pause of the utility's, the start command in another step.
const QList<QByteArray> Run = {
    R"({"t":0,"kind":"step","step":1,"name":"probe COM1"})",
    R"({"t":100,"kind":"open","device":"/dev/ttyUSB0","baud":115200,"data_bits":8,"parity":"none","stop_bits":1,"flow":"rts/cts"})",
    R"({"t":1000,"kind":"tx","data":"AT\r"})",
    R"({"t":51000,"kind":"rx","data":"AT\r\r\nOK\r\n"})",
    R"({"t":52000,"kind":"log","row":3,"text":"Modem found on COM1 \u001b[0m"})",
    R"({"t":352000,"kind":"tx","data":"ATI3\r"})",
    R"({"t":400000,"kind":"rx","data":"ATI3\r\r\nStrato 56K\r\n\r\nOK\r\n"})",
    R"({"t":500000,"kind":"step","step":25,"name":"ready boot"})",
    R"({"t":2600000,"kind":"tx","data":"ATGM\r"})",
    R"({"t":2650000,"kind":"rx","data":"ATGM\r\r\nStarting Modem Code\r\n\u0000"})",
    R"({"t":2700000,"kind":"close","bytes":0})",
    R"({"t":2700001,"kind":"end"})",
};

// The run with each change made: "FROM=>TO" replaced in every line, "-N" drops line N
// (0-based), "+N LINE" puts a line before line N.
QByteArray Changed(const QStringList& changes) {
  QList<QByteArray> lines = Run;
  for (const QString& change : changes) {
    if (change.startsWith('-')) {
      lines.removeAt(change.mid(1).toInt());
    } else if (change.startsWith('+')) {
      // The text up to the first space is the index; the rest, with its own spaces, is the new
      // record.
      lines.insert(change.mid(1).section(' ', 0, 0).toInt(), change.section(' ', 1).toUtf8());
    } else {
      // The match is on the raw JSON text, so a carriage return in the data has to be written as
      // backslash and r, and a pattern such as "t":27000 also catches the start of 2700000 and
      // 2700001. A change needs the "=>", or parts[1] does not exist.
      const QStringList parts = change.split("=>");
      for (QByteArray& line : lines) line.replace(parts[0].toUtf8(), parts[1].toUtf8());
    }
  }
  return Header + '\n' + lines.join('\n') + '\n';
}

// The outcome of one htcapture run. An exit of -1 means that it did not start, did not finish in
// time or crashed, so it cannot pass for one of the codes 0, 1 and 2 that the tests expect.
struct TResult {
  int exit = -1;
  QString out;
  QString err;
};

// Starts htcapture from the directory named in HTFLASH_BIN_DIR and waits up to 30 seconds. The
// arguments go to the program as a list, without a shell, so paths need no quoting.
TResult Htcapture(const QStringList& arguments) {
  QProcess process;
  process.start(qEnvironmentVariable("HTFLASH_BIN_DIR") + "/htcapture", arguments);
  TResult result;
  // Also taken when the program could not be started; the result then keeps its exit of -1 and
  // empty texts.
  if (!process.waitForFinished(30000)) return result;
  result.exit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.out = QString::fromUtf8(process.readAllStandardOutput());
  result.err = QString::fromUtf8(process.readAllStandardError());
  return result;
}

}  // namespace

class TestHtcapture : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls this slot before the tests and skips them if it fails, so no test writes into a
  // directory that was not created.
  void initTestCase() { QVERIFY(m_dir.isValid()); }
  void show_tells_the_timeline();
  void show_as_json_keeps_every_text_whole();
  void show_refuses_a_damaged_capture_in_one_line();
  void diff_names_where_runs_part_data();
  void diff_names_where_runs_part();
  void diff_as_json_names_both_sides();

 private:
  // Returns the full path of the written file, or an empty string if it could not be opened or
  // took fewer bytes. A file of the same name is overwritten, which lets the diff rows reuse
  // a.jsonl and b.jsonl. The local QFile closes on return, so the bytes are flushed before
  // htcapture is started.
  QString Write(const QString& name, const QByteArray& bytes) {
    QFile file(m_dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    return file.fileName();
  }

  QTemporaryDir m_dir;
};

void TestHtcapture::show_tells_the_timeline() {
  // A gap of more than a second is marked, control characters are shown.
  const TResult shown = Htcapture({"show", Write("run.jsonl", Changed({}))});
  // Checked before the exit code, so that a failure shows the program's own message first.
  QCOMPARE(shown.err, QString());
  QCOMPARE(shown.exit, 0);
  // Compared as a list, so that a failure names the first line that differs; the last empty string
  // stands for the newline at the end. The parentheses around the list keep its commas from
  // splitting the macro's arguments. The marked gap is 2600000 - 500000 microseconds, printed as
  // 2.100 s.
  QCOMPARE(shown.out.split('\n'),
           (QStringList{
               "capture  htflash-capture version 1, started 2026-12-17T22:28:26.147Z",
               "utility  1.56",
               "port     COM1: tty /dev/ttyUSB0, driver ftdi_sio",
               "release  Strato 56K, language en",
               "",
               "    time s  step",
               "     0.000     1  ==  step 1 probe COM1",
               "     0.000     1  --  open /dev/ttyUSB0: 115200 bit/s, 8 data bits, parity none, 1 "
               "stop bit, flow control rts/cts",
               "     0.001     1  >>  AT\\r",
               "     0.051     1  <<  AT\\r\\r\\nOK\\r\\n",
               "     0.052     1  ##  log 3: Modem found on COM1 \\x1B[0m",
               "     0.352     1  >>  ATI3\\r",
               "     0.400     1  <<  ATI3\\r\\r\\nStrato 56K\\r\\n\\r\\nOK\\r\\n",
               "     0.500    25  ==  step 25 ready boot",
               "              ... 2.100 s ...",
               "     2.600    25  >>  ATGM\\r",
               "     2.650    25  <<  ATGM\\r\\r\\nStarting Modem Code\\r\\n\\x00",
               "     2.700    25  --  close",
               "     2.700    25  --  end of the capture",
               ""}));

  // A run that ended without closing its capture says so; long bytes are cut.
  const QByteArray longRx =
      "{\"t\":2650001,\"kind\":\"rx\",\"data\":\"" + QByteArray(300, 'x') + "\"}";
  const TResult unclosed =
      Htcapture({"show", Write("unclosed.jsonl", Changed({"-11", "+10 " + longRx}))});
  QCOMPARE(unclosed.exit, 0);
  QVERIFY2(unclosed.out.contains("<<  " + QString(160, 'x') + "... (300 bytes)\n"),
           qPrintable(unclosed.out));
  QVERIFY(
      unclosed.out.endsWith("the capture ends without its end record: the run did not close it\n"));
  QVERIFY(unclosed.out.contains(", not closed by the run\n"));

  // An upload of the release's image, kept as its length and digest.
  const QByteArray digest(64, 'a');
  // The upload goes in before ATGM, which moves from index 8 to 9; the end of the upload is then
  // put before index 9 and so lands between the two.
  QByteArray withUpload = Changed(
      {"+8 {\"t\":2000000,\"kind\":\"upload\",\"image\":\"boot\",\"size\":59149,\"sha256\":\"" +
           digest + "\"}",
       "+9 {\"t\":2500000,\"kind\":\"upload-end\",\"bytes\":59149,\"sha256\":\"" + digest +
           "\",\"same\":true}"});
  // With the same digest in the header's images, the timeline can call the uploaded image the
  // release's.
  withUpload.replace("\"images\":{}",
                     "\"images\":{\"boot\":{\"size\":59149,\"sha256\":\"" + digest + "\"}}");
  const TResult upload = Htcapture({"show", Write("upload.jsonl", withUpload)});
  QCOMPARE(upload.exit, 0);
  QVERIFY2(upload.out.contains(
               "     2.000    25  >>  [upload of the boot image begins: 59149 bytes, sha256 "
               "aaaaaaaa, the release's]\n"
               "     2.500    25  >>  [upload ended: 59149 bytes in 0.500 s, sha256 aaaaaaaa: the "
               "image whole]\n"),
           qPrintable(upload.out));
}

void TestHtcapture::show_as_json_keeps_every_text_whole() {
  const TResult shown = Htcapture({"show", "--json", Write("run.jsonl", Changed({}))});
  QCOMPARE(shown.exit, 0);
  const QJsonObject whole = QJsonDocument::fromJson(shown.out.toUtf8()).object();
  QCOMPARE(whole["complete"].toBool(), true);
  QCOMPARE(whole["header"]["port"].toString(), QStringLiteral("COM1"));
  const QJsonArray timeline = whole["timeline"].toArray();
  // One entry for each record, the step and end records included; the gap that the text form marks
  // adds none. That is why index 8 below is the ATGM command, as in Run.
  QCOMPARE(timeline.size(), Run.size());
  const QJsonObject atgm = timeline[8].toObject();
  QCOMPARE(atgm["dir"].toString(), QStringLiteral(">>"));
  QCOMPARE(atgm["kind"].toString(), QStringLiteral("tx"));
  QCOMPARE(atgm["text"].toString(), QStringLiteral("ATGM\\r"));
  QCOMPARE(atgm["step"].toInt(), 25);
  QCOMPARE(atgm["time_us"].toInteger(), 2600000);
  // Counted from the record just before, the step at 500000: 2600000 - 500000.
  QCOMPARE(atgm["since_us"].toInteger(), 2100000);
  QVERIFY(timeline[0].toObject()["step"].toInt() == 1);
}

void TestHtcapture::show_refuses_a_damaged_capture_in_one_line() {
  const QString path = Write("damaged.jsonl", Changed({"\"t\":352000=>\"t\":2"}));
  const TResult shown = Htcapture({"show", path});
  QCOMPARE(shown.exit, 1);
  QCOMPARE(shown.out, QString());
  QCOMPARE(shown.err,
           "htcapture show: " + path + ": line 7 goes back in time: 2 microseconds after 52000\n");
}

// QtTest pairs this slot with diff_names_where_runs_part by its name and runs that test once for
// each row. The column names and types must match the QFETCH lines there.
void TestHtcapture::diff_names_where_runs_part_data() {
  QTest::addColumn<QStringList>("changes");  // B is the run changed so
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<int>("exit");
  QTest::addColumn<QString>("first");  // the report's first line

  QTest::newRow("the same run") << QStringList{} << QStringList{} << 0
                                << "the runs do not part: 3 exchanges alike, every pause within "
                                   "0.300 s";
  QTest::newRow("an answer in other pieces, partly after the next command")
      << QStringList{"AT\\r\\r\\nOK\\r\\n\"=>AT\\r\\r\\nO\"",
                     "+6 {\"t\":353000,\"kind\":\"rx\",\"data\":\"K\\r\\n\"}"}
      << QStringList{} << 0
      << "the runs do not part: 3 exchanges alike, every pause within 0.300 s";
  QTest::newRow("an answer read only after the next command was sent")
      << QStringList{"-3", "+5 {\"t\":352500,\"kind\":\"rx\",\"data\":\"AT\\r\\r\\nOK\\r\\n\"}"}
      << QStringList{} << 0
      << "the runs do not part: 3 exchanges alike, every pause within 0.300 s";
  // The replacement also changes the echo in the answer; the report is expected to name the
  // command, not the answer.
  QTest::newRow("a different command")
      << QStringList{"ATI3=>ATI0"} << QStringList{} << 1
      << "the runs part at exchange 2, step 1 (probe COM1): a different command: ATI3\\r in A, "
         "ATI0\\r in B";
  QTest::newRow("a different answer")
      << QStringList{"Starting Modem Code=>Corrupt"} << QStringList{} << 1
      << "the runs part at exchange 3, step 25 (ready boot): a different answer to ATGM\\r";
  // The records after the command move by the same second, so the answer's delay stays at 0.050 s
  // and the pause is the one difference.
  QTest::newRow("a pause that moved")
      << QStringList{"\"t\":2600000=>\"t\":3600000", "\"t\":2650000=>\"t\":3650000",
                     "\"t\":2700000=>\"t\":3700000", "\"t\":2700001=>\"t\":3700001"}
      << QStringList{} << 1
      << "the runs part at exchange 3, step 25 (ready boot): the pause before ATGM\\r moved by "
         "1.000 s";
  // Moves the last command, its answer and the two closing records by 0.200 s: inside the default
  // tolerance of 0.300 s, outside one of 100 ms.
  const QStringList later{"\"t\":2600000=>\"t\":2800000", "\"t\":2650000=>\"t\":2850000",
                          "\"t\":27000=>\"t\":29000"};
  QTest::newRow("a pause that moved within the tolerance")
      << later << QStringList{} << 0
      << "the runs do not part: 3 exchanges alike, every pause within 0.300 s";
  QTest::newRow("a pause that moved beyond a smaller tolerance")
      << later << QStringList{"--tolerance=100"} << 1
      << "the runs part at exchange 3, step 25 (ready boot): the pause before ATGM\\r moved by "
         "0.200 s";
  // The answer takes 0.090 s instead of 0.050 s, and the difference of 0.040 s is over the 20 ms
  // allowed. This row also passes the tolerance as a separate argument, where the row above uses
  // the equals sign.
  QTest::newRow("an answer that came later")
      << QStringList{"\"t\":2650000=>\"t\":2690000"} << QStringList{"--tolerance", "20"} << 1
      << "the runs part at exchange 3, step 25 (ready boot): the answer to ATGM\\r came 0.040 s "
         "later in B";
  // The higher index is dropped first so that 8 still means the command. The step record stays,
  // which is why the report can name step 25.
  QTest::newRow("a run that ends early")
      << QStringList{"-9", "-8"} << QStringList{} << 1
      << "the runs part at exchange 3, step 25 (ready boot): B ends here; the other run goes on "
         "with ATGM\\r";
  const QString upload =
      "{\"t\":2000000,\"kind\":\"upload\",\"image\":\"boot\",\"size\":59149,\"sha256\":\"" +
      QString(64, 'a') + "\"}";
  const QString uploadEnd = "{\"t\":2500000,\"kind\":\"upload-end\",\"bytes\":59149,\"sha256\":\"" +
                            QString(64, 'b') + "\",\"same\":true}";
  // The upload takes the place of ATGM as the third exchange. The two records carry different
  // digests, and the report must show the one from the end record, cut to eight characters.
  QTest::newRow("an upload of other bytes")
      << QStringList{"+8 " + upload, "+9 " + uploadEnd} << QStringList{} << 1
      << "the runs part at exchange 3, step 25 (ready boot): a different command: ATGM\\r in A, "
         "[upload of the boot image: 59149 bytes, sha256 bbbbbbbb] in B";
}

// B is compared with the run as it stands; the report's first line names the place and the
// step, the next two lines each side.
void TestHtcapture::diff_names_where_runs_part() {
  QFETCH(QStringList, changes);
  QFETCH(QStringList, options);
  QFETCH(int, exit);
  QFETCH(QString, first);
  const QString a = Write("a.jsonl", Changed({}));
  const QString b = Write("b.jsonl", Changed(changes));
  const TResult diff = Htcapture(QStringList{"diff"} + options + QStringList{a, b});
  QCOMPARE(diff.err, QString());
  QCOMPARE(diff.exit, exit);
  const QStringList lines = diff.out.split('\n', Qt::SkipEmptyParts);
  QCOMPARE(lines.value(0), first);
  // A failed check leaves the test here, so the lines indexed below are known to exist.
  QCOMPARE(lines.size(), exit == 0 ? 1 : 3);
  if (exit == 1) {
    QVERIFY(lines[1].startsWith("  A  "));
    QVERIFY(lines[2].startsWith("  B  "));
  }
  // The other way round the runs part at the same place.
  QCOMPARE(Htcapture(QStringList{"diff"} + options + QStringList{b, a}).exit, exit);
}

void TestHtcapture::diff_as_json_names_both_sides() {
  const TResult diff = Htcapture({"diff", "--json", Write("a.jsonl", Changed({})),
                                  Write("b.jsonl", Changed({"Starting Modem Code=>Corrupt"}))});
  QCOMPARE(diff.exit, 1);
  const QJsonObject result = QJsonDocument::fromJson(diff.out.toUtf8()).object();
  QCOMPARE(result["parted"].toBool(), true);
  QCOMPARE(result["what"].toString(), QStringLiteral("answer"));
  QCOMPARE(result["exchange"].toInt(), 3);
  QCOMPARE(result["tolerance_ms"].toInt(), 300);
  QCOMPARE(result["a"]["step"].toInt(), 25);
  QCOMPARE(result["a"]["step_name"].toString(), QStringLiteral("ready boot"));
  QCOMPARE(result["b"]["answer"].toString(), QStringLiteral("ATGM\\r\\r\\nCorrupt\\r\\n\\x00"));
  // Counted from the last answer at 400000, not from the step record at 500000, so it is 0.1 s
  // more than the since_us that show gives for the same command.
  QCOMPARE(result["a"]["pause_us"].toInteger(), 2200000);

  const TResult same =
      Htcapture({"diff", "--json", Write("a.jsonl", Changed({})), Write("b.jsonl", Changed({}))});
  QCOMPARE(same.exit, 0);
  QCOMPARE(QJsonDocument::fromJson(same.out.toUtf8())["parted"].toBool(), false);

  // A capture that cannot be read: the reason in one line, as for a wrong command line.
  const TResult damaged =
      Htcapture({"diff", Write("a.jsonl", Changed({})), Write("c.jsonl", "{}\n")});
  // For diff, 1 already means that the runs part, so a capture that cannot be read gets 2; show
  // answers a damaged one with 1.
  QCOMPARE(damaged.exit, 2);
  QCOMPARE(damaged.err.count('\n'), 1);
  QVERIFY2(damaged.err.contains("c.jsonl is no capture"), qPrintable(damaged.err));
}

// Supplies a main without a GUI, so the tests need no display. The moc output is included below
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestHtcapture)
#include "tst_htcapture.moc"
