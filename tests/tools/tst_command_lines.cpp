// The programs as a user or a script meets them: each command line with the files it
// finds, its exit status, what it says and the files it leaves behind.

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "payload/LZ.h"
#include "payload/Trailer.h"

namespace {

// An unset variable gives an empty string, so every program path would start at the root folder.
// initTestCase then fails on its first program, and no test function runs.
QString BinDir() {
  return qEnvironmentVariable("HTFLASH_BIN_DIR");
}

// A file that cannot be opened and an empty one both come back as no bytes. Callers that must have
// the content check for it themselves: initTestCase compares the sound's size, and the page and
// document tests refuse an empty text.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates first, so a shorter text leaves no tail of an older file. A write that takes fewer
// bytes than given counts as a failure, like a failed open.
bool WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Overwrites two bytes in place, low byte first, as the header fields patched in initTestCase are
// stored. Both positions must already lie inside the array. The shift binds tighter than the mask,
// so the second byte is bits 8 to 15 of the value.
void Put16(QByteArray& bytes, int at, int value) {
  bytes[at] = char(value & 0xFF);
  bytes[at + 1] = char(value >> 8 & 0xFF);
}

// The same order over four bytes: 22000 is 0x55F0 and is stored as F0 55 00 00.
void Put32(QByteArray& bytes, int at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char(value >> (8 * i) & 0xFF);
}

// A view, not a copy: the array must outlive the span and stay unchanged while the span is in use.
// Stream uses it within a single call.
std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())};
}

// A stream as a crafted or damaged file may hold it: any header over literal data.
QByteArray Stream(const QByteArray& name, const QByteArray& text) {
  // The name goes into the header exactly as given, with no check here, which is what lets a
  // fixture carry "../y.txt". Fields not set here keep the defaults of TLZHeader.
  TLZHeader header;
  header.FileName = name;
  header.Version = "0";
  return LZCompressBytes(Bytes(text), header);
}

// Everything under `root`, one entry a file: "name" (a plain file, "=size" appended), "name/"
// (a directory), "name@" (a symbolic link), "name|" (a pipe), "name%" (a device); hidden files
// included, so a forgotten temporary file shows.
QStringList Listing(const QString& root) {
  QStringList entries;
  // The System flag brings in pipes, devices and links whose target is gone; without it a row
  // could leave such an entry unseen. Links are not followed, so a link to a folder is one entry
  // and the walk stays under the root.
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString name = QDir(root).relativeFilePath(path);
    // lstat looks at the link itself. With stat, a link to a plain file would be listed as a file
    // with the target's size, and the row that expects "out@" could not tell a kept link from a
    // replaced one.
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    if (S_ISLNK(st.st_mode))
      entries << name + '@';
    else if (S_ISDIR(st.st_mode))
      entries << name + '/';
    else if (S_ISFIFO(st.st_mode))
      entries << name + '|';
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
      entries << name + '%';
    else
      entries << QStringLiteral("%1=%2").arg(name).arg(st.st_size);
  }
  // The iterator gives entries in no fixed order, while the rows are compared as lists. Rows must
  // therefore name their files in this sorted order, a folder before what it holds: "parts/" and
  // then "parts/boot.hex".
  entries.sort();
  return entries;
}

struct TRun {
  bool finished = false;
  int exit = -1;
  QByteArray out;
  QByteArray err;
};

// Every help htpack gives: its own and each command's.
const QList<QStringList> HtpackHelps{{"--help"},
                                     {"build", "--help"},
                                     {"info", "--help"},
                                     {"extract", "--help"},
                                     {"compress", "--help"},
                                     {"expand", "--help"}};
// The manual page and completion tests join the output of all these runs into one text. A new
// command needs its own entry here, or options named only in its help would look like surplus in
// the page and in the completion.
const QList<QStringList> HtcaptureHelps{{"--help"}, {"show", "--help"}, {"diff", "--help"}};

}  // namespace

// Runs the built programs as child processes and judges them from outside. Qt Test calls
// initTestCase once, then each test once for every row of the function that carries its name plus
// "_data". The fixtures are made once and shared, so rows copy or read them and name their outputs
// in a work folder of their own; a row can then run alone or in any order.
class CommandLinesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  // Qt Test pairs this with command_lines by name alone. Renaming one of the two without the other
  // leaves the test without its rows.
  void command_lines_data();
  void command_lines();
  void htflash_reads_the_debug_switch_as_given_data();
  void htflash_reads_the_debug_switch_as_given();
  void manual_pages_name_every_option_data();
  void manual_pages_name_every_option();
  void bash_completion_offers_what_help_names_data();
  void bash_completion_offers_what_help_names();
  void country_tables_are_the_utilitys_names_data();
  void country_tables_are_the_utilitys_names();

 private:
  // Takes the text by value because the replacements edit it in place. The marks are the work
  // folder (@W), the fixtures (@F), the demo release (@D) and the built programs (@B): "@W/out"
  // becomes the path of "out" in this row's own folder.
  QString Expand(QString text, const QString& work) const;
  // Empty when done, else why the row cannot run here.
  QString Prepare(const QStringList& steps, const QString& work) const;

  // The folder behind @F, filled by initTestCase and deleted with the test object. Rows that need
  // a file they might change copy it into the work folder first.
  QTemporaryDir m_fixtures;
};

// Makes the shared fixtures. A failed check here ends the whole test before any row, so rows may
// take each fixture for granted.
void CommandLinesTest::initTestCase() {
  QVERIFY(m_fixtures.isValid());
  // Checked by name up front, so a program that was not built is reported as such instead of as
  // dozens of failing rows.
  for (const char* program :
       {"htpack", "htmodemsim", "htcapture", "htflash", "htflash-bare", "htflash-port"})
    QVERIFY2(QFileInfo(BinDir() + '/' + program).isExecutable(), program);
  const QString f = m_fixtures.path() + '/';

  // Sounds: the demo release's, and what a release engineer may pick up by mistake.
  const QByteArray wav = ReadAll(HT_DEMO_DIR "/WARNING.WAV");
  // Also catches a missing file, which ReadAll returns as empty. The patches below rely on this
  // very file: they write at fixed offsets of its header, and the row for the short sound counts
  // on 27958 less one.
  QCOMPARE(wav.size(), 27958);
  QByteArray mp3 = wav;
  // In a plain WAVE header the RIFF part takes 12 bytes and the chunk's id and length 8 more, so
  // the format tag stands at offset 20. Nothing else changes, and the tag is the one thing the row
  // can be refused for.
  Put16(mp3, 20, 0x55);
  QByteArray stereo = wav;
  // The channel count alone would contradict the byte rate at 28 and the frame size at 32, so all
  // three change together: 2 bytes a frame at 22000 bytes a second is 11000 frames a second. The
  // row expects a refusal that names the channels, not a broken header.
  Put16(stereo, 22, 2);
  Put32(stereo, 28, 22000);
  Put16(stereo, 32, 2);
  QByteArray noFmt = wav;
  // Renames the id of the first chunk and keeps its length field, so a reader that steps from
  // chunk to chunk still finds the rest of the file in place.
  noFmt.replace(12, 4, "LIST");
  QVERIFY(WriteAll(f + "mp3.wav", mp3));
  QVERIFY(WriteAll(f + "stereo.wav", stereo));
  QVERIFY(WriteAll(f + "nofmt.wav", noFmt));
  QVERIFY(WriteAll(f + "short.wav", wav.chopped(1)));

  // Streams: a good one, one cut short, one whose header was made to fit the cut (only its
  // expansion tells), and one whose header names a file one folder up.
  const QByteArray boot = ReadAll(HT_DEMO_DIR "/STB0210.HEX");
  const QByteArray stream = Stream("STB0210.HEX", boot);
  QVERIFY(WriteAll(f + "boot.lz", stream));
  // The cut keeps the 43-byte header whole and leaves 2000 - 43 = 1957 bytes of coded data, while
  // the header still speaks of 25024. These are the two numbers the rows on truncated.lz expect.
  QVERIFY(WriteAll(f + "truncated.lz", stream.left(2000)));
  QByteArray fitted = stream.left(2000);
  // Offset 17 holds the length of the coded data. With 1957 written there the lengths agree again,
  // and the loss shows only when the data expands to fewer bytes than the 59149 the header
  // promises.
  Put32(fitted, 17, 2000 - LZHeaderSize);
  QVERIFY(WriteAll(f + "fitted.lz", fitted));
  // The row that uses this copies it to sub/evil.lz. A program that followed the header's name
  // from there would write y.txt into the work folder itself, where the listing would show it.
  QVERIFY(WriteAll(f + "evil.lz", Stream("../y.txt", "abc")));
  QVERIFY(WriteAll(f + "plain.bin", "no stream at all"));
  // Twelve bytes with the newline. Rows put this file where a program must not write and then
  // expect "=12", so a changed size gives an overwrite away.
  QVERIFY(WriteAll(f + "text12", "hello world\n"));

  // A capture cut off in its first line.
  QVERIFY(WriteAll(f + "cut.jsonl", "{\"format\":\"htflash-capture\",\"version\":1"));
}

QString CommandLinesTest::Expand(QString text, const QString& work) const {
  return text.replace("@W", work)
      .replace("@F", m_fixtures.path())
      .replace("@D", HT_DEMO_DIR)
      .replace("@B", BinDir());
}

// Steps: "fifo NAME", "dir NAME", "device NAME", "link NAME TARGET", "copy FROM NAME".
QString CommandLinesTest::Prepare(const QStringList& steps, const QString& work) const {
  // Steps run in the order given and stop at the first that fails. The caller turns the returned
  // reason into a skipped row, not a failed one, because the fault then lies with the machine and
  // not with the program under test.
  for (const QString& step : steps) {
    // The words are split after the marks are replaced, so neither a name in a step nor a folder
    // behind a mark may contain a space.
    const QStringList w = Expand(step, work).split(' ');
    // The entry to make is the last word of a copy but the second word of every other step; a link
    // has its target last.
    const QString at = work + '/' + (w[0] == "copy" ? w[2] : w[1]);
    const QByteArray native = QFile::encodeName(at);
    // Makes the parent folders, so "copy @F/evil.lz sub/evil.lz" needs no "dir sub" before it. The
    // new folder then shows in the listing, and the row must name it as "sub/".
    QDir().mkpath(QFileInfo(at).path());
    bool done = false;
    if (w[0] == "fifo") {
      done = ::mkfifo(native.constData(), 0644) == 0;
    } else if (w[0] == "dir") {
      done = QDir().mkpath(at);
    } else if (w[0] == "device") {
      // The node of /dev/full, here where it does no harm if something goes wrong.
      if (::mknod(native.constData(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        return QStringLiteral("making a device node needs root");
      // Reached only once the node exists. A refusal has already returned its own reason, so the
      // skipped row tells the reader that root is needed.
      done = true;
    } else if (w[0] == "link") {
      // The target is stored as written and is resolved from the link's own folder, so "link out
      // target" points at the file "target" beside it.
      done = ::symlink(QFile::encodeName(w[2]).constData(), native.constData()) == 0;
    } else if (w[0] == "copy") {
      // QFile::copy does not overwrite, so two steps that make the same name end in a skipped row.
      done = QFile::copy(w[1], at);
    }
    // A step with an unknown first word ends here as well, since no branch has set done.
    if (!done) return QStringLiteral("cannot prepare: ") + step;
  }
  return {};
}

// One row is one run of one program. Exit status 2 stands for a mistake in the command line and 1
// for a file, device or display that will not do; command_lines checks a different shape of
// standard error for each, so a new row must choose the right one.
void CommandLinesTest::command_lines_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QStringList>("prepare");
  QTest::addColumn<QStringList>("environment");  // NAME=VALUE (@W expanded), or NAME to unset it
  QTest::addColumn<int>("fileBlocks");           // a file size limit (ulimit -f), 0 for none
  QTest::addColumn<int>("exit");
  QTest::addColumn<QString>("err");        // a pattern standard error must match; empty: nothing
  QTest::addColumn<QString>("out");        // a pattern standard output must match; empty: any
  QTest::addColumn<QStringList>("files");  // the work folder afterwards, as Listing gives it

  // Bare names, so command_lines removes them from the environment. QT_QPA_PLATFORM goes too,
  // because a platform such as offscreen inherited from whoever runs the tests would need no
  // display.
  const QStringList noDisplay{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  // The version becomes part of patterns, where a bare dot matches any character: "0.9" has to be
  // written "0\.9" to match itself alone.
  const QString version = QStringLiteral(HT_VERSION).replace('.', "\\.");
  // The defaults are strict for files and lenient for output: a row that names no files demands an
  // empty work folder after the run, while one without a pattern for standard output accepts any.
  const auto row = [&](const char* name, const QString& program, const QStringList& arguments,
                       int exit, const QString& err, const QStringList& files = {},
                       const QStringList& prepare = {}, const QStringList& environment = {},
                       int fileBlocks = 0, const QString& out = {}) {
    // The values must go in the order of the columns above. Several neighbours share a type, such
    // as prepare and environment or err and out, so Qt Test cannot notice if two of them are
    // swapped.
    QTest::newRow(name) << program << arguments << prepare << environment << fileBlocks << exit
                        << err << out << files;
  };
  // A release to build, with the values in `change` (option, value, ...) in place of its own;
  // an empty value drops the option.
  const auto build = [](const QStringList& change = {}) {
    // A complete command that succeeds as it stands, so a row changes just the part it is about.
    QList<QStringList> options = {{"--out", "@W/out"},          {"--main", "@D/STM0407.HEX"},
                                  {"--main-model", "STM-4.07"}, {"--boot", "@D/STB0210.HEX"},
                                  {"--boot-model", "STB-2.10"}, {"--sound", "@D/WARNING.WAV"},
                                  {"--ati3", "Strato 56K"},     {"--countries", "4,16"}};
    QStringList arguments{"build"};
    QStringList known;
    for (QStringList& pair : options) {
      known << pair[0];
      // Expects option and value in turn, so a value always follows the option found. The search
      // covers the values as well, so no value may be spelled like one of the options above.
      if (const qsizetype at = change.indexOf(pair[0]); at >= 0) pair[1] = change[at + 1];
      if (!pair[1].isEmpty()) arguments << pair[0] << pair[1];
    }
    // Options the release does not have by itself go to the end: build({"--base", "@F/text12"})
    // yields the eight usual pairs and then "--base @F/text12".
    for (qsizetype i = 0; i < change.size(); i += 2) {
      if (!known.contains(change[i])) arguments << change[i] << change[i + 1];
    }
    return arguments;
  };

  // ---- htpack: the output goes where it was named, whole, or nowhere.
  row("expand with an empty output name never takes the header's", "htpack",
      {"expand", "@W/sub/evil.lz", ""}, 2, "^htpack expand: the output file name is empty\n",
      {"sub/", "sub/evil.lz"}, {"copy @F/evil.lz sub/evil.lz"});
  row("build onto a device node leaves the device", "htpack", build(), 1,
      "^htpack build: --out .*/out is a device; htpack writes plain files only\n$", {"out%"},
      {"device out"});
  // Opening a pipe to write waits until somebody reads it, and nobody does here. A program that
  // tried would run into the time limit of command_lines.
  row("build onto a pipe neither blocks nor replaces it", "htpack", build(), 1,
      "--out .*/out is a pipe", {"out|"}, {"fifo out"});
  row("build onto a directory", "htpack", build(), 1, "--out .*/out is a directory", {"out/"},
      {"dir out"});
  // Both entries matter: "out@" shows that the link was not replaced by a file, and "target=12"
  // that nothing was written through it.
  row("build onto a symbolic link leaves the link and its target", "htpack", build(), 1,
      "--out .*/out is a symbolic link", {"out@", "target=12"},
      {"copy @F/text12 target", "link out target"});
  // The input is a copy in the work folder, so its unchanged 59149 bytes can be checked without
  // putting the demo release at risk.
  row("build onto one of its inputs", "htpack",
      build({"--out", "@W/in.hex", "--main", "@W/in.hex"}), 1,
      "--out .*/in\\.hex is the --main file", {"in.hex=59149"}, {"copy @D/STB0210.HEX in.hex"});
  row("build into a missing folder", "htpack", build({"--out", "@W/no/out"}), 1,
      "^htpack build: cannot write --out .*/no/out: No such file or directory\n$");
  // The limit of 64 blocks strikes while the output is being written. The empty file list then
  // covers the named output and any temporary file beside it.
  row("build that cannot finish writing leaves nothing", "htpack", build(), 1,
      "^htpack build: cannot write --out .*/out: File too large\n$", {}, {}, {}, 64);
  row("expand of a truncated stream", "htpack", {"expand", "@F/truncated.lz", "@W/boot.hex"}, 1,
      "^htpack expand: .*/truncated\\.lz is damaged: 1957 bytes of coded data, its header says "
      "25024\n$");
  // The size reached depends on where the coded data was cut, so the pattern leaves it open and
  // fixes the size the header claims.
  row("expand of a stream shorter than its expanded size", "htpack",
      {"expand", "@F/fitted.lz", "@W/boot.hex"}, 1,
      "^htpack expand: .*/fitted\\.lz is damaged: it expands to \\d+ bytes, its header says "
      "59149\n$");
  // 16 blocks are 8192 bytes in the 512-byte unit that POSIX gives ulimit -f, far short of the
  // 59149 bytes this stream expands to. The write must therefore fail partway.
  row("expand that cannot finish writing leaves nothing", "htpack",
      {"expand", "@F/boot.lz", "@W/boot.hex"}, 1,
      "^htpack expand: cannot write .*/boot\\.hex: File too large\n$", {}, {}, {}, 16);
  row("expand of a file that is no stream", "htpack", {"expand", "@F/plain.bin", "@W/out"}, 1,
      "plain\\.bin is no image stream");
  // The second spelling differs as text but leads to the same file, so comparing the two names is
  // not enough to pass. The size, 43 + 25024 = 25067, shows the input untouched.
  row("expand onto its own input", "htpack", {"expand", "@W/boot.lz", "@W/./boot.lz"}, 1,
      "are the same file", {"boot.lz=25067"}, {"copy @F/boot.lz boot.lz"});
  row("expand from a pipe does not wait for it", "htpack", {"expand", "@W/in", "@W/out"}, 1,
      "^htpack expand: .*/in is a pipe, not a plain file\n$", {"in|"}, {"fifo in"});
  row("expand", "htpack", {"expand", "@F/boot.lz", "@W/boot.hex"}, 0, "", {"boot.hex=59149"}, {},
      {}, 0, "^.*/boot\\.hex: 59149 bytes, expanded from ");
  // The old file is 12 bytes long and the new one 25067, so the size tells which of the two is
  // there at the end.
  row("compress replaces a plain file whole", "htpack",
      {"compress", "@D/STB0210.HEX", "@W/boot.lz"}, 0, "", {"boot.lz=25067"},
      {"copy @F/text12 boot.lz"});

  // ---- htpack: inputs are what they claim to be.
  row("base of 12 bytes of text", "htpack", build({"--base", "@F/text12"}), 1,
      "^htpack build: --base .*/text12 is no ELF executable\n$");
  row("base that already carries a release", "htpack", build({"--base", "@B/htflash"}), 1,
      "^htpack build: --base .*/htflash carries \\d+ bytes behind its executable image");
  row("sound with an MP3 format tag", "htpack", build({"--sound", "@F/mp3.wav"}), 1,
      "^htpack build: --sound .*/mp3\\.wav has format tag 0x0055 \\(MPEG Layer 3\\), not PCM");
  row("stereo sound", "htpack", build({"--sound", "@F/stereo.wav"}), 1,
      "--sound .*/stereo\\.wav has 2 channels; the warning sound must be mono\n$");
  row("sound without a fmt chunk", "htpack", build({"--sound", "@F/nofmt.wav"}), 1,
      "--sound .*/nofmt\\.wav has no \"fmt \" chunk");
  row("sound one byte short", "htpack", build({"--sound", "@F/short.wav"}), 1,
      "--sound .*/short\\.wav is 27957 bytes long; the utility cuts out exactly 27958\n$");
  row("boot image without a model", "htpack", build({"--boot-model", ""}), 2,
      "--boot needs --boot-model or --ignore-model");
  // The file is named without a size because a release contains the program it is built on, whose
  // length changes from build to build. The sizes of the two images are checked in the output
  // instead.
  row("boot image alone", "htpack", build({"--main", "", "--main-model", ""}), 0, "", {"out"}, {},
      {}, 0, "boot image 25067, main image 0");
  row("boot image alone, models ignored", "htpack",
      build({"--main", "", "--main-model", "", "--boot-model", ""}) << "--ignore-model", 0, "",
      {"out"});
  row("no image", "htpack", build({"--main", "", "--boot", ""}), 2, "give --main, --boot or both");
  row("an input that does not exist", "htpack", {"compress", "/nonexist", "@W/out"}, 1,
      "^htpack compress: /nonexist: No such file or directory\n$");
  // /dev/zero has no end, so a program that read its input whole before looking at its kind would
  // not finish.
  row("an input that is a device", "htpack", {"info", "/dev/zero"}, 1,
      "^htpack info: /dev/zero is a device, not a plain file\n$");
  row("info of 12 bytes of text", "htpack", {"info", "@F/text12"}, 1,
      "shorter than the 193-byte trailer");

  // ---- htpack: a release taken apart, never over what is there.
  const QStringList parts{"parts/",         "parts/boot.hex", "parts/boot.lz",
                          "parts/main.hex", "parts/main.lz",  "parts/sound.wav"};
  // A dot does not match a newline here, so the pattern allows one line between the main image's
  // line and the command. The command must quote the values that hold spaces and name the streams,
  // not the expanded texts, as images.
  row("extract into a new folder, then the command that makes the release again", "htpack",
      {"extract", "@B/htflash", "--to", "@W/parts"}, 0, "", parts, {}, {}, 0,
      "parts/main\\.hex: 519353 bytes\n.*\n  htpack build --out FILE --sound .*/parts/sound\\.wav "
      "--boot .*/parts/boot\\.lz --main .*/parts/main\\.lz --boot-model STB-2\\.10 --main-model "
      "STM-4\\.07 --ati3 'Strato 56K' --built-for 'Halvern Tarrow demo release' --language en "
      "--countries 4,16\n$");
  // Just one of the five pieces is in the way. That the others are absent afterwards shows that
  // all names were looked at before the first was written.
  row("extract over a piece that is there writes nothing", "htpack",
      {"extract", "@B/htflash", "--to=@W/parts"}, 1,
      "^htpack extract: .*/parts/main\\.hex exists; htpack extract overwrites nothing, so nothing "
      "was written\n$",
      {"parts/", "parts/main.hex=12"}, {"copy @F/text12 parts/main.hex"});
  row("extract into a file", "htpack", {"extract", "@B/htflash", "--to", "@W/parts"}, 1,
      "^htpack extract: --to .*/parts is no folder\n$", {"parts=12"}, {"copy @F/text12 parts"});
  // No files are expected, so the folder given with --to must not be left behind when there is
  // nothing to extract.
  row("extract of the bare program", "htpack", {"extract", "@B/htflash-bare", "--to", "@W/parts"},
      1, "^htpack extract: ");
  row("extract without a folder", "htpack", {"extract", "@B/htflash"}, 2,
      "^htpack extract: --to is required\n");
  row("build from a damaged image stream", "htpack", build({"--main", "@F/truncated.lz"}), 1,
      "^htpack build: --main .*/truncated\\.lz is a damaged image stream: 1957 bytes of coded "
      "data, its header says 25024\n$");
  row("build from an image stream that expands short", "htpack", build({"--boot", "@F/fitted.lz"}),
      1,
      "^htpack build: --boot .*/fitted\\.lz is a damaged image stream: it expands to \\d+ "
      "bytes, its header says 59149\n$");
  // With (?s) a dot also matches newlines, so the pattern can reach from the opening brace to the
  // closing one across the whole object.
  row("info as JSON", "htpack", {"info", "--json", "@B/htflash"}, 0, "", {}, {}, {}, 0,
      "(?s)^\\{\n.*\n    \"ok\": true,\n.*\n\\}\n$");
  // The two channels differ on purpose: a script still gets its object, with "ok" false, on
  // standard output, while the sentence for a person goes to standard error.
  row("info as JSON of 12 bytes of text", "htpack", {"info", "--json", "@F/text12"}, 1,
      "shorter than the 193-byte trailer", {}, {}, {}, 0, "\"ok\": false");

  // ---- htpack: the command line itself.
  row("htpack --help", "htpack", {"--help"}, 0, "", {}, {}, {}, 0, "^Usage: htpack COMMAND");
  row("htpack build --help", "htpack", {"build", "--help"}, 0, "", {}, {}, {}, 0,
      "^Usage: htpack build");
  row("htpack --version", "htpack", {"--version"}, 0, "", {}, {}, {}, 0,
      "^htpack " + version + "\n$");
  row("htpack alone", "htpack", {}, 2, "^htpack: no command given\n");
  row("unknown command", "htpack", {"pack"}, 2, "^htpack: unknown command 'pack'\n");
  row("unknown option", "htpack", build() << "--frob", 2,
      "^htpack build: unknown option '--frob'\n");
  row("option without its value", "htpack", build() << "--language", 2,
      "^htpack build: missing value after '--language'\n");
  // Every option is given in its joined form. The country code 99 ends the run as a usage error,
  // so nothing is built and the folder stays empty.
  row("options as --opt=value", "htpack",
      {"build", "--out=@W/out", "--main=@D/STM0407.HEX", "--main-model=STM-4.07",
       "--sound=@D/WARNING.WAV", "--ati3=Strato 56K", "--countries=99"},
      2, "^htpack build: --countries: \"99\" is no country code 0 to 49\n");
  row("option given twice", "htpack",
      build() << "--main"
              << "@D/STM0407.HEX",
      2, "^htpack build: --main is given more than once\n");
  row("required option missing", "htpack", build({"--out", ""}), 2,
      "^htpack build: --out is required\n");
  row("unknown language", "htpack", build({"--language", "nl"}), 2,
      "--language \"nl\" is none of en, de, fr, it, es");
  row("stray argument", "htpack", build() << "extra", 2, "unexpected argument 'extra'");
  row("expand with one file", "htpack", {"expand", "@F/boot.lz"}, 2,
      "takes an input and an output file, not 1 name");
  row("a command's option before the command", "htpack", {"--json", "info", "@B/htflash"}, 2,
      "^htpack: unknown option '--json'\n");
  row("another command's option", "htpack", {"info", "--to", "@W/x", "@B/htflash"}, 2,
      "^htpack info: unknown option '--to'\n");

  // ---- htmodemsim.
  row("htmodemsim --help", "htmodemsim", {"--help"}, 0, "", {}, {}, {}, 0,
      "^Usage: htmodemsim --link PATH");
  row("htmodemsim --version", "htmodemsim", {"--version"}, 0, "", {}, {}, {}, 0,
      "^htmodemsim " + version + "\n$");
  // Common text-to-number conversions accept "nan" and "inf" as numbers, so a successful
  // conversion does not make a usable rate. This row and the next hold the program to a check of
  // the value itself.
  row("simulator rate NaN", "htmodemsim", {"--link", "@W/com", "--rate", "nan"}, 2,
      "^htmodemsim: --rate: 'nan' is not a number of bytes per second");
  row("simulator rate infinite", "htmodemsim", {"--link=@W/com", "--rate=inf"}, 2,
      "--rate: 'inf' is not");
  row("simulator state unknown, as --opt=value", "htmodemsim", {"--link=@W/com", "--state=asleep"},
      2, "^htmodemsim: --state: 'asleep' is not one of running, boot, corrupt, missing\n");
  row("simulator unknown option", "htmodemsim", {"--link", "@W/com", "--frob"}, 2,
      "^htmodemsim: unknown option '--frob'\n");
  row("simulator flag with a value", "htmodemsim", {"--link", "@W/com", "--noise=yes"}, 2,
      "--noise takes no value");
  row("simulator without a line", "htmodemsim", {"--state", "boot"}, 2,
      "--link PATH or --socket PATH is required");
  row("simulator idle time 0", "htmodemsim", {"--link", "@W/com", "--rx-idle", "0"}, 2,
      "--rx-idle: '0' is not");
  row("simulator stray argument", "htmodemsim", {"--link", "@W/com", "extra"}, 2,
      "^htmodemsim: unexpected argument 'extra'\n");
  // The empty file list also covers the link: "com" must not remain when the transcript cannot be
  // opened.
  row("simulator transcript in a missing folder", "htmodemsim",
      {"--link", "@W/com", "--transcript", "@W/no/t.txt"}, 1,
      "^htmodemsim: --transcript .*/no/t\\.txt: No such file or directory\n$");

  // The capture is damaged, which alone would give status 1, as the next row shows. Status 2 here
  // means that the clash of options is reported ahead of the damage.
  row("simulator replay with a fault of its own", "htmodemsim",
      {"--link", "@W/com", "--replay", "@F/cut.jsonl", "--silent", "ATI3"}, 2,
      "^htmodemsim: --silent cannot go with --replay\n");
  row("simulator replay of a damaged capture", "htmodemsim",
      {"--link", "@W/com", "--replay", "@F/cut.jsonl"}, 1,
      "^htmodemsim: --replay .*/cut\\.jsonl: line 1 is cut short: the capture is truncated\n$");

  // ---- htcapture.
  row("htcapture --help", "htcapture", {"--help"}, 0, "", {}, {}, {}, 0,
      "^Usage: htcapture COMMAND");
  row("htcapture diff --help", "htcapture", {"diff", "--help"}, 0, "", {}, {}, {}, 0,
      "^Usage: htcapture diff");
  row("htcapture --version", "htcapture", {"--version"}, 0, "", {}, {}, {}, 0,
      "^htcapture " + version + "\n$");
  row("htcapture alone", "htcapture", {}, 2, "^htcapture: no command given\n");
  row("htcapture unknown command", "htcapture", {"play"}, 2,
      "^htcapture: unknown command 'play'\n");
  row("htcapture unknown option", "htcapture", {"show", "--all", "@F/cut.jsonl"}, 2,
      "^htcapture show: unknown option '--all'\n");
  row("htcapture flag with a value", "htcapture", {"show", "--json=yes", "@F/cut.jsonl"}, 2,
      "^htcapture show: --json takes no value\n");
  // Both names lead to a damaged capture, so the row also shows that the arguments are counted
  // before a capture is judged.
  row("htcapture show of two captures", "htcapture", {"show", "@F/cut.jsonl", "@F/cut.jsonl"}, 2,
      "^htcapture show: takes one capture, not 2\n");
  row("htcapture diff of one capture", "htcapture", {"diff", "@F/cut.jsonl"}, 2,
      "^htcapture diff: takes two captures, not 1\n");
  row("htcapture diff tolerance below zero", "htcapture",
      {"diff", "--tolerance=-5", "@F/cut.jsonl", "@F/cut.jsonl"}, 2,
      "^htcapture diff: --tolerance: '-5' is no number of milliseconds from 0 to 3600000\n");
  row("htcapture diff tolerance without its value", "htcapture",
      {"diff", "@F/cut.jsonl", "@F/cut.jsonl", "--tolerance"}, 2,
      "^htcapture diff: --tolerance needs a value\n");
  row("htcapture show of a damaged capture", "htcapture", {"show", "@F/cut.jsonl"}, 1,
      "^htcapture show: .*/cut\\.jsonl: line 1 is cut short: the capture is truncated\n$");
  row("htcapture show of a pipe does not wait for it", "htcapture", {"show", "@W/in"}, 1,
      "^htcapture show: .*/in is no plain file\n$", {"in|"}, {"fifo in"});

  // ---- htflash: what it answers before any window.
  row("htflash --help without a display", "htflash", {"--help"}, 0, "", {}, {}, noDisplay, 0,
      "^Usage: htflash \\[/ud \\| /UD\\]");
  row("htflash --version names the release it carries", "htflash", {"--version"}, 0, "", {}, {},
      noDisplay, 0,
      "^htflash " + version +
          "\nFirmware release: Strato 56K\n"
          "  built for:  Halvern Tarrow demo release\n"
          "  language:   English \\(en\\)\n"
          "  images:     boot image for model STB-2\\.10; main image for model STM-4\\.07\n"
          "  countries:  004 U\\.K\\., 016 Germany\n"
          "  digests:    the images carry digests of their text \\(boot [0-9a-f]{8}, main "
          "[0-9a-f]{8}\\)\n$");
  row("htflash-bare --version carries no release", "htflash-bare", {"--version"}, 0, "", {}, {},
      noDisplay, 0, "^htflash " + version + "\nFirmware release: none \\(");
  row("htflash -h", "htflash", {"-h"}, 0, "", {}, {}, noDisplay, 0, "^Usage: htflash");
  row("htflash --help after the debug switch", "htflash", {"/ud", "--help"}, 0, "", {}, {},
      noDisplay, 0, "^Usage: htflash");
  // COM1 is given a path at which nothing exists: the list reports how each port was chosen and
  // does not need the device to be there. The lines of COM3 and COM4 are left open in the pattern.
  row("htflash --list-ports without a display", "htflash", {"--list-ports"}, 0, "", {}, {},
      noDisplay + QStringList{"HTFLASH_COM1=@W/com1", "HTFLASH_COM2=none", "HTFLASH_COM3=none",
                              "HTFLASH_COM4=none"},
      0,
      "^COM1: .*/com1 \\(HTFLASH_COM1\\)\nCOM2: no serial port \\(HTFLASH_COM2 says none\\)\n"
      "COM3: .*\nCOM4: .*\n");
  // Only COM1 is set here. The other ports follow whatever environment the tests run in, so the
  // pattern spells out the first entry and lets the rest vary.
  row("htflash --list-ports --json", "htflash", {"--list-ports", "--json"}, 0, "", {}, {},
      noDisplay + QStringList{"HTFLASH_COM1=@W/com1"}, 0,
      "^\\{\"coms\":\\[\\{\"com\":\"COM1\",\"kind\":\"device\",\"known\":false,"
      "\"port\":\".*/com1\",\"source\":\"variable\"\\},.*\\}\n$");

  // ---- htflash-port: one port of a depot run, of that run's version only.
  row("htflash-port --help", "htflash-port", {"--help"}, 0, "", {}, {}, noDisplay, 0,
      "^Usage: htflash-port --batch-port SLOT DEVICE LABEL");
  row("htflash-port started by hand", "htflash-port", {"COM1"}, 2,
      "^htflash-port: it runs one port of a depot run, started by htflash --batch\n", {}, {},
      noDisplay);
  // Works as long as the version under test is not 0.9 itself, for then the two would agree and
  // there would be nothing to refuse.
  row("htflash-port of another version than its run", "htflash-port",
      {"--batch-port", "1", "@W/com1", "COM1", "--run-version", "0.9"}, 1,
      "^htflash-port: this port program is of version " + version +
          ", the depot run of version 0\\.9: install both from one package\n$",
      {}, {}, noDisplay);

  // ---- htflash: a mistake ends the program before any window, display or no display.
  row("htflash unknown option", "htflash", {"-v"}, 2, "^htflash: unknown option '-v'\n", {}, {},
      noDisplay);
  // The platform is usable here, unlike in the row before, so the mistake must be found by reading
  // the arguments and not by failing to open a window.
  row("htflash unknown option with a display", "htflash", {"--frob=1"}, 2,
      "^htflash: unknown option '--frob=1'\n", {}, {}, {"QT_QPA_PLATFORM=offscreen"});
  // Qt's -style takes the next word as its value and -reverse takes none. The check has to step
  // over both correctly to arrive at --frob and blame that.
  row("htflash unknown option after the debug switch and Qt's", "htflash",
      {"/ud", "-style", "Fusion", "-reverse", "--frob"}, 2, "^htflash: unknown option '--frob'\n",
      {}, {}, noDisplay);
  row("htflash depot mode's option without --batch", "htflash", {"--port", "COM1"}, 2,
      "^htflash: --port belongs to depot mode: htflash --batch --port \\.\\.\\.\n", {}, {},
      noDisplay);
  // Unlike --help, which is accepted after the debug switch in a row above, this option has to
  // come first.
  row("htflash --list-ports after the debug switch", "htflash", {"/ud", "--list-ports"}, 2,
      "^htflash: --list-ports must be the first argument\n", {}, {}, noDisplay);
  row("htflash --batch after Qt's option", "htflash", {"-platform", "offscreen", "--batch"}, 2,
      "^htflash: --batch must be the first argument\n", {}, {}, noDisplay);
  row("htflash --json alone", "htflash", {"--json"}, 2,
      "^htflash: --json goes with --list-ports or --batch", {}, {}, noDisplay);
  row("htflash --list-ports with an unknown option", "htflash", {"--list-ports", "--all"}, 2,
      "^htflash: unknown option '--all'\n", {}, {}, noDisplay);
  row("htflash --list-ports with an argument", "htflash", {"--list-ports", "/ud"}, 2,
      "^htflash: --list-ports takes no argument '/ud'\n", {}, {}, noDisplay);
  row("htflash --version with an option", "htflash", {"--version", "--json"}, 2,
      "^htflash: unknown option '--json'\n", {}, {}, noDisplay);
  row("htflash Qt's option without its value", "htflash", {"-style"}, 2,
      "^htflash: Qt's option '-style' needs a value\n", {}, {}, noDisplay);
  row("htflash Qt's option joined where Qt takes it apart only", "htflash", {"-platform=offscreen"},
      2, "^htflash: unknown option '-platform=offscreen'\n", {}, {}, noDisplay);
  row("htflash depot mode's unknown option", "htflash", {"--batch", "--frob"}, 2,
      "^htflash: unknown argument \"--frob\"\n", {}, {}, noDisplay);
  row("htflash without a display", "htflash", {}, 1,
      "^htflash: no display \\(neither DISPLAY nor WAYLAND_DISPLAY is set\\): start htflash in a "
      "graphical session\n$",
      {}, {}, noDisplay);
  // The display is named but no server answers there, so the message differs from the row before,
  // where none is named. WAYLAND_DISPLAY is removed to leave DISPLAY as the one choice.
  row("htflash on a display that is not there", "htflash", {"/ud"}, 1,
      "^htflash: cannot open the display \":9999\": start htflash in a graphical session\n$", {},
      {}, {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DISPLAY=:9999"});
}

// Prepares the folder, runs the program to its end, then checks in turn the way it ended, its
// status, its two outputs and the files left. The patterns for the outputs are not expanded, which
// is why the rows write ".*" where a folder's path would stand.
void CommandLinesTest::command_lines() {
  QFETCH(QString, program);
  QFETCH(QStringList, arguments);
  QFETCH(QStringList, prepare);
  QFETCH(QStringList, environment);
  QFETCH(int, fileBlocks);
  QFETCH(int, exit);
  QFETCH(QString, err);
  QFETCH(QString, out);
  QFETCH(QStringList, files);

  QTemporaryDir work;
  QVERIFY(work.isValid());
  // Comes before anything is started, so a row whose surroundings cannot be made runs no program
  // at all.
  if (const QString skip = Prepare(prepare, work.path()); !skip.isEmpty()) QSKIP(qPrintable(skip));
  for (QString& a : arguments) a = Expand(a, work.path());

  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (QString e : environment) {
    // The name ends at the first equals sign and everything after it is the value, further equals
    // signs included. An entry with none removes the variable.
    e = Expand(e, work.path());
    if (e.contains('='))
      env.insert(e.section('=', 0, 0), e.section('=', 1));
    else
      env.remove(e);
  }
  process.setProcessEnvironment(env);
  // A file written under a bare name lands in the work folder and so shows up in the listing, even
  // when the program was given no path at all.
  process.setWorkingDirectory(work.path());
  const QString path = BinDir() + '/' + program;
  // An ignored signal stays ignored across exec, so the program itself sees the failed write. The
  // path and the arguments are handed over as $0 and "$@" and need no quoting, and exec makes the
  // status that comes back the program's own.
  if (fileBlocks > 0) {
    // A write past the limit fails with EFBIG, as on a full disk, instead of a signal.
    process.start("/bin/sh", QStringList{"-c",
                                         QStringLiteral("trap '' XFSZ; ulimit -f %1; exec \"$0\" "
                                                        "\"$@\"")
                                             .arg(fileBlocks),
                                         path} +
                                 arguments);
  } else {
    process.start(path, arguments);
  }
  // Turns a program that waits, on a pipe for example, into a failed row instead of a test run
  // that hangs.
  QVERIFY2(process.waitForFinished(60000), "no end within a minute");
  const QByteArray stdOut = process.readAllStandardOutput();
  const QByteArray stdErr = process.readAllStandardError();
  // Put together before the first check, so every failure below shows the status and both outputs,
  // not just the part that differed.
  const QByteArray report =
      "exit " + QByteArray::number(process.exitCode()) + "\nout:\n" + stdOut + "\nerr:\n" + stdErr;
  // Has to come before the comparison of the status, because after a crash the exit code means
  // nothing.
  QVERIFY2(process.exitStatus() == QProcess::NormalExit, report.constData());
  QVERIFY2(process.exitCode() == exit, report.constData());

  // No pattern means that standard error must be silent, so a successful run may not print
  // warnings either. For standard output an empty pattern skips the check.
  if (err.isEmpty()) {
    QVERIFY2(stdErr.isEmpty(), report.constData());
  } else {
    // The pattern is searched for anywhere in the text. Rows that care where a message begins or
    // ends say so with ^ and $.
    QVERIFY2(QRegularExpression(err).match(QString::fromUtf8(stdErr)).hasMatch(),
             report.constData());
  }
  if (!out.isEmpty())
    QVERIFY2(QRegularExpression(out).match(QString::fromUtf8(stdOut)).hasMatch(),
             report.constData());
  // One line says what is wrong; a usage error adds a hint instead of the whole usage.
  const QList<QByteArray> lines = stdErr.trimmed().split('\n');
  if (exit == 1) QVERIFY2(lines.size() == 1, report.constData());
  // The second line must point to the help of the same program, with or without a command: "Try
  // 'htpack build --help' for more information."
  if (exit == 2) {
    QVERIFY2(lines.size() == 2, report.constData());
    QVERIFY2(QRegularExpression("^Try '" + program + "( [a-z]+)? --help' for more information\\.$")
                 .match(QString::fromUtf8(lines[1]))
                 .hasMatch(),
             report.constData());
  }
  // This is the wording used when no system error is on record, so it would mean that the message
  // was composed after the real reason was lost.
  QVERIFY2(!stdErr.contains("Unknown error"), report.constData());
  // The programs may report errors from code they have in common, and none of the others may speak
  // under htflash's name. The colon keeps "htflash --batch" and "htflash-port:" from counting.
  if (program != "htflash") QVERIFY2(!stdErr.contains("htflash:"), report.constData());

  QStringList listing = Listing(work.path());
  for (qsizetype i = 0; i < listing.size(); ++i) {
    // A size is compared only where the row gives one.
    const QString bare = listing[i].section('=', 0, 0);
    // The listing says "parts/main.hex=519353"; a row that says "parts/main.hex" gets the size
    // dropped, while one that says "parts/main.hex=12" keeps it and fails on the difference.
    if (files.contains(bare)) listing[i] = bare;
  }
  // Compares the whole lists, so a file too many fails the row just as a missing one does.
  QCOMPARE(listing, files);
}

void CommandLinesTest::htflash_reads_the_debug_switch_as_given_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("debug");
  // In this row and the last one an option of Qt's comes before the switch, and the switch is
  // expected to have no effect. Only as the first argument, as in the middle row, does it turn
  // debug mode on.
  QTest::newRow("/ud after Qt's -style") << QStringList{"-style", "Fusion", "/ud"} << false;
  QTest::newRow("/ud before Qt's -style") << QStringList{"/ud", "-style", "Fusion"} << true;
  QTest::newRow("/UD after Qt's -platform")
      << QStringList{"-platform", "offscreen", "/UD"} << false;
}

// The program opens its window and would stay there, so the test cannot wait for its end. It reads
// standard error until the part it needs has arrived and then kills the process.
void CommandLinesTest::htflash_reads_the_debug_switch_as_given() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, debug);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  QVERIFY(QDir(work.path()).mkdir("c"));
  QFile::setPermissions(work.filePath("c"),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("HTFLASH_DRIVE_C", work.filePath("c"));
  // This is the path of a file that does not exist in the work folder, not the word "none" that
  // other rows use to say there is no port. The probe therefore has a line to try and names COM1
  // when it does.
  for (int port = 1; port <= 4; ++port)
    env.insert(QStringLiteral("HTFLASH_COM%1").arg(port), work.filePath("none"));
  QProcess process;
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(work.path());
  process.start(BinDir() + "/htflash", arguments);
  QVERIFY(process.waitForStarted(10000));

  // Step 0 writes the opening line, and in debug mode the trailer's fields, before the probe
  // of COM1 says anything.
  QByteArray err;
  QElapsedTimer clock;
  clock.start();
  // Ends when COM1 is mentioned, after 30 seconds or when the process is gone. The wait watches
  // standard output by default but collects standard error meanwhile, so its 200 ms set the pace
  // at which the text is looked at.
  while (!err.contains("COM1") && clock.elapsed() < 30000 && process.state() == QProcess::Running) {
    process.waitForReadyRead(200);
    err += process.readAllStandardError();
  }
  process.kill();
  process.waitForFinished(5000);
  QVERIFY2(err.contains("flash utility initialized..."), err.constData());
  // Comparing with the flag checks both directions: the trailer's fields must appear in debug mode
  // and must be absent otherwise.
  QVERIFY2(err.contains("\nBoot Length  = ") == debug, err.constData());
}

void CommandLinesTest::manual_pages_name_every_option_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<QList<QStringList>>("helps");
  QTest::newRow("htflash") << "htflash" << QList<QStringList>{{"--help"}};
  QTest::newRow("htpack") << "htpack" << HtpackHelps;
  QTest::newRow("htmodemsim") << "htmodemsim" << QList<QStringList>{{"--help"}};
  QTest::newRow("htcapture") << "htcapture" << HtcaptureHelps;
}

// Collects the long options from the program's help and from its page and demands equal sets, so
// an option missing on either side fails. After that it has man format the page and accepts no
// warnings.
void CommandLinesTest::manual_pages_name_every_option() {
  QFETCH(QString, program);
  QFETCH(QList<QStringList>, helps);
  // The option may not follow a letter, digit, underscore or hyphen, so a longer run of dashes is
  // not taken for one. The match stops at an equals sign: "--to=DIR" counts as "--to".
  const QRegularExpression option("(?<![\\w-])--[a-z][a-z0-9-]*");
  const auto options = [&option](const QString& text) {
    QStringList found;
    for (const auto& m : option.globalMatch(text)) found << m.captured();
    found.removeDuplicates();
    found.sort();
    return found;
  };

  QString help;
  for (const QStringList& arguments : helps) {
    QProcess process;
    process.start(BinDir() + '/' + program, arguments);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    help += QString::fromUtf8(process.readAllStandardOutput());
  }
  const QString page = qEnvironmentVariable("HTFLASH_SOURCE_DIR") + "/doc/man/" + program + ".1";
  QString source = QString::fromUtf8(ReadAll(page));
  QVERIFY2(!source.isEmpty(), qPrintable(page));
  // Takes the roff escapes out so that the page reads like the help: "\fB\-\-list\-ports\fR"
  // becomes "--list-ports". The font marks have to go as well, since the B of "\fB" right before
  // the dashes would keep the pattern from matching.
  source.replace("\\-", "-").replace("\\(lq", "\"").replace("\\(rq", "\"");
  source.remove(QRegularExpression("\\\\f[BIRP]|\\\\%|\\\\&"));
  QCOMPARE(options(source), options(help));

  // Placed after the comparison of the options, which needs no man and so is made on every
  // machine.
  if (QStandardPaths::findExecutable("man").isEmpty()) QSKIP("man is not installed");
  QProcess man;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // A fixed locale and width keep the formatter's warnings from depending on the terminal or the
  // language of whoever runs the test.
  env.insert("LC_ALL", "C.UTF-8");
  env.insert("MANWIDTH", "80");
  man.setProcessEnvironment(env);
  man.start("man", {"--warnings", "-l", page});
  QVERIFY(man.waitForFinished(30000));
  const QByteArray warnings = man.readAllStandardError();
  QVERIFY2(man.exitCode() == 0 && warnings.isEmpty(), warnings.constData());
  QVERIFY(man.readAllStandardOutput().contains("SYNOPSIS"));
}

void CommandLinesTest::bash_completion_offers_what_help_names_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<QList<QStringList>>("helps");
  // The words typed so far, the last one being completed; a value completion's row lists its
  // offers after "=>".
  QTest::addColumn<QList<QStringList>>("lines");
  // Lines without "=>" add their long options to one pool, checked as a whole at the end. Lines
  // with it are compared exactly, so the offers after it must be in sorted order, in which
  // "--version" comes before "/UD" and "/UD" before "/ud".
  QTest::newRow("htflash") << "htflash" << QList<QStringList>{{"--help"}}
                           << QList<QStringList>{
                                  {"-"},
                                  {"--list-ports", "--"},
                                  {"--batch", "--"},
                                  {"--batch", "--port", "CO", "=>", "COM1", "COM2", "COM3", "COM4"},
                                  {"", "=>", "--batch", "--help", "--list-ports", "--no-capture",
                                   "--version", "/UD", "/ud"}};
  QTest::newRow("htpack") << "htpack" << HtpackHelps
                          << QList<QStringList>{
                                 {"-"},
                                 {"build", "--"},
                                 {"info", "--"},
                                 {"extract", "--"},
                                 {"compress", "--"},
                                 {"expand", "--"},
                                 {"e", "=>", "expand", "extract"},
                                 {"build", "--language", "", "=>", "de", "en", "es", "fr", "it"}};
  QTest::newRow("htmodemsim") << "htmodemsim" << QList<QStringList>{{"--help"}}
                              << QList<QStringList>{{"--"},
                                                    {"--state", "", "=>", "boot", "corrupt",
                                                     "missing", "running"}};
  // The last line has nothing after "=>", which demands that no offer at all is made for a number.
  QTest::newRow("htcapture") << "htcapture" << HtcaptureHelps
                             << QList<QStringList>{
                                    {"-"},
                                    {"show", "--"},
                                    {"diff", "--"},
                                    {"", "=>", "--help", "--version", "diff", "show"},
                                    {"diff", "--tolerance", "", "=>"}};
}

// The completion file as bash-completion loads it, asked for each line; every option the
// program's help names is offered somewhere, and nothing else.
void CommandLinesTest::bash_completion_offers_what_help_names() {
  QFETCH(QString, program);
  QFETCH(QList<QStringList>, helps);
  QFETCH(QList<QStringList>, lines);
  if (QStandardPaths::findExecutable("bash").isEmpty()) QSKIP("bash is not installed");
  const QRegularExpression option("(?<![\\w-])--[a-z][a-z0-9-]*");

  QString help;
  for (const QStringList& arguments : helps) {
    QProcess process;
    process.start(BinDir() + '/' + program, arguments);
    QVERIFY(process.waitForFinished(10000));
    help += QString::fromUtf8(process.readAllStandardOutput());
  }
  QStringList named;
  for (const auto& m : option.globalMatch(help)) named << m.captured();
  // The usage's own words for the two forms of a value.
  named.removeAll("--opt");
  named.removeDuplicates();
  named.sort();

  const QString file =
      qEnvironmentVariable("HTFLASH_SOURCE_DIR") + "/dist/bash-completion/" + program;
  QStringList offered;
  for (const QStringList& line : lines) {
    const qsizetype arrow = line.indexOf("=>");
    // Without an arrow the whole line is what was typed; with one, just the words before it.
    const QStringList typed = arrow < 0 ? line : line.mid(0, arrow);
    // Sets up what bash gives a completion function. For "build", "--" the words are (htpack
    // 'build' '--') and the index is 2, the word being completed, because the program's name is
    // word 0. Status 9 marks a completion file that could not be loaded. The typed words stand in
    // single quotes and may contain none.
    QString script = QStringLiteral("source '%1' || exit 9\nCOMP_WORDS=(%2").arg(file, program);
    for (const QString& word : typed) script += " '" + word + "'";
    script += QStringLiteral(")\nCOMP_CWORD=%1\n_%2\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n")
                  .arg(typed.size())
                  .arg(program);
    QProcess bash;
    bash.start("bash", {"--norc", "--noprofile", "-c", script});
    QVERIFY(bash.waitForFinished(10000));
    const QByteArray errors = bash.readAllStandardError();
    QVERIFY2(bash.exitCode() == 0 && errors.isEmpty(), errors.constData());
    // With no offers printf still prints one empty line. Skipping empty parts turns that into an
    // empty list instead of one empty offer.
    QStringList offers =
        QString::fromUtf8(bash.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    offers.sort();
    if (arrow >= 0) {
      // These offers do not go into the pool, so an option listed only in such a line still has to
      // be offered by one of the others.
      QCOMPARE(offers, line.mid(arrow + 1));
      continue;
    }
    // Command names and short options are dropped here because the list taken from the help holds
    // long options alone.
    offered += offers.filter(QRegularExpression("^--"));
  }
  offered.removeDuplicates();
  offered.sort();
  // Equal lists mean that no option is missing from the completion and that none is offered that
  // the help does not name.
  QCOMPARE(offered, named);
}

void CommandLinesTest::country_tables_are_the_utilitys_names_data() {
  QTest::addColumn<QString>("document");
  QTest::newRow("README") << "README.md";
  QTest::newRow("htpack's manual page") << "doc/man/htpack.1";
}

// Every "NNN Name" the document shows is the name the utility gives code NNN, and the codes
// 0 to 23 are all there.
void CommandLinesTest::country_tables_are_the_utilitys_names() {
  QFETCH(QString, document);
  const QString text =
      QString::fromUtf8(ReadAll(qEnvironmentVariable("HTFLASH_SOURCE_DIR") + '/' + document));
  QVERIFY(!text.isEmpty());
  // Accepts a table row and running text alike: "004 | U.K." and "016 Germany" give a code and a
  // name of one or two capitalised words. Any three-digit number that stands before a capitalised
  // word counts as an entry, so prose in these documents can fail the test too.
  const QRegularExpression entry(
      "(?<![\\d.])(\\d{3})(?!\\d)(?: *\\| *| +)([A-Z][A-Za-z./]*(?: [A-Z][a-z]+)?)");
  QSet<int> shown;
  for (const auto& m : entry.globalMatch(text)) {
    const int code = m.captured(1).toInt();
    // The bound comes first because the code is the index into the names on the next line. The
    // conversion is decimal in spite of the leading zero: "016" is 16.
    QVERIFY2(code < CountryCount, qPrintable(m.captured()));
    QCOMPARE(m.captured(2), QString::fromLatin1(CountryNames[code]));
    shown.insert(code);
  }
  // Higher codes may be left out of a document, but those it shows have been checked above like
  // the rest.
  for (int code = 0; code < 24; ++code)
    QVERIFY2(shown.contains(code), qPrintable(QString::number(code)));
}

// A core application is enough, since any window belongs to the programs started as children. The
// test itself thus needs no display.
QTEST_GUILESS_MAIN(CommandLinesTest)
#include "tst_command_lines.moc"
