// The installed system, as `cmake --install --strip` lays it out (the Debian package holds the
// same tree): every part in its place, htflash whole, one version throughout, the desktop's
// files and the manual pages clean, htpack building from the installed bare program, and what a
// packager's strip does to a flash utility seen at its start.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include "HtVersion.h"
#include "app/ErrorReport.h"
#include "app/ProgramIcon.h"

namespace {

// Names the desktop entry, the metadata and the icon files, and must also be the id written inside
// the first two.
const QString AppId = QStringLiteral(HT_APP_ID);
// Each name here must have a manual page, a completion file and a --version answer. The bin/ paths
// in the tree test are written out separately, so a new program has to be added there too.
const QStringList Programs = {QStringLiteral("htflash"), QStringLiteral("htpack"),
                              QStringLiteral("htmodemsim"), QStringLiteral("htcapture")};
constexpr char MissingReleaseLine[] =
    "htflash: the flash utility's firmware release is missing or damaged";

// Empty when the variable is unset. initTestCase checks for that first, because an empty result
// would turn the paths built from it into ones such as "/bin/htflash".
QString BuildDir() {
  return qEnvironmentVariable("HTFLASH_BUILD_DIR");
}

// An exit code of -1 marks a program that crashed or was killed, so a check for 0 fails for those
// as well.
struct TRun {
  int exitCode = -1;
  bool finished = false;
  QByteArray out;
  QByteArray err;
};

// Blocks until the program ends. A program that does not start within ten seconds or overruns
// timeoutMs leaves finished false and is killed.
TRun Run(const QString& program, const QStringList& arguments,
         const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
         int timeoutMs = 60000) {
  QProcess process;
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  TRun run;
  run.finished = process.waitForStarted(10000) && process.waitForFinished(timeoutMs);
  // The wait after the kill reaps the process, so that what a hung program had written up to then
  // can still be read below and shown by Describe.
  if (!run.finished) {
    process.kill();
    process.waitForFinished(5000);
  }
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  return run;
}

// The texts go in through a single arg call with several arguments, which fills the places in one
// pass. A "%1" in a program's own output is therefore left as it stands and not taken for a place
// to fill.
QString Describe(const TRun& run) {
  return QStringLiteral("exit %1%2\n%3%4")
      .arg(run.exitCode)
      .arg(run.finished ? QString() : QStringLiteral(" (did not finish)"),
           QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err));
}

// A file that cannot be opened gives the same empty result as an empty file. A caller that
// compares two results, or looks for one inside another, has to rule out emptiness first.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Mean difference of the colour channels of two images of one size, 0 to 255.
double MeanDifference(const QImage& a, const QImage& b) {
  // One format without premultiplied alpha on both sides, so that equal colours have equal channel
  // values.
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  double sum = 0;
  // The loops run over the first image's size, so the second must be at least as large, and
  // neither dimension may be zero because the sum is divided by both.
  for (int row = 0; row < x.height(); ++row) {
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row);
      const QRgb q = y.pixel(col, row);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
             std::abs(qBlue(p) - qBlue(q)) + std::abs(qAlpha(p) - qAlpha(q));
    }
  }
  // Four channels for each pixel: if one pixel of a 2 by 2 image differs by 16 in alpha alone, the
  // result is 16 / (4 * 2 * 2) = 1.0.
  return sum / (4.0 * x.width() * x.height());
}

}  // namespace

// initTestCase installs once into m_prefix, and the tests then read that one tree. They put their
// own files into temporary directories, so none depends on what another left behind.
class TestInstall : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void install_tree_holds_every_part();
  void install_keeps_the_flash_utility_whole();
  void version_and_release_date_agree_throughout();
  void desktop_entry_and_metadata_are_clean();
  void icon_files_are_the_window_icon();
  void manual_pages_render_cleanly_data();
  void manual_pages_render_cleanly();
  void htpack_builds_from_the_installed_bare_program();
  void stripped_copy_reports_its_missing_release_data();
  void stripped_copy_reports_its_missing_release();

 private:
  // Only joins the path; whether the file exists is for the caller to check.
  QString Installed(const QString& relative) const { return m_prefix.filePath(relative); }
  QString DesktopEntry() const {
    return Installed(QStringLiteral("share/applications/%1.desktop").arg(AppId));
  }
  QString Metainfo() const {
    return Installed(QStringLiteral("share/metainfo/%1.metainfo.xml").arg(AppId));
  }

  // Lives as long as the test object, which keeps the installed tree in place for all tests and
  // removes it at the end.
  QTemporaryDir m_prefix;
};

// When a check fails here, Qt Test runs none of the test functions, so they can rely on a build
// directory and a completed install.
void TestInstall::initTestCase() {
  QVERIFY(!BuildDir().isEmpty());
  QVERIFY(m_prefix.isValid());
  // As a packager's "install, then strip what may be stripped" would.
  const TRun install = Run(QStringLiteral(HT_CMAKE_COMMAND),
                           {QStringLiteral("--install"), BuildDir(), QStringLiteral("--prefix"),
                            m_prefix.path(), QStringLiteral("--strip")});
  QVERIFY2(install.exitCode == 0, qPrintable(Describe(install)));
}

// The comparison works in both directions: a file that is installed but not listed here fails the
// test just as a missing one does.
void TestInstall::install_tree_holds_every_part() {
  QStringList expected = {QStringLiteral("bin/htflash"),
                          QStringLiteral("bin/htpack"),
                          QStringLiteral("bin/htmodemsim"),
                          QStringLiteral("bin/htcapture"),
                          QStringLiteral("libexec/htflash/htflash-bare"),
                          QStringLiteral("libexec/htflash/htflash-port"),
                          QStringLiteral("share/applications/%1.desktop").arg(AppId),
                          QStringLiteral("share/metainfo/%1.metainfo.xml").arg(AppId),
                          QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(AppId),
                          QStringLiteral("share/doc/htflash/examples/60-htflash-modem.rules"),
                          QStringLiteral("share/doc/htflash/copyright"),
                          QStringLiteral("share/doc/htflash/changelog.gz"),
                          QStringLiteral("share/lintian/overrides/htflash")};
  // Both "%1" places take the size and "%2" the id, so 22 gives a path through "22x22/apps".
  // icon_files_are_the_window_icon goes through the same sizes; keep the two lists in step.
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    expected << QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(AppId);
  }
  for (const QString& program : Programs) {
    expected << QStringLiteral("share/man/man1/%1.1.gz").arg(program);
    expected << QStringLiteral("share/bash-completion/completions/%1").arg(program);
  }

  QStringList present;
  // QDir::System brings in links that lead nowhere and special files, which QDir::Files alone
  // would pass over. Directories themselves are not listed.
  QDirIterator files(m_prefix.path(), QDir::Files | QDir::System, QDirIterator::Subdirectories);
  while (files.hasNext()) present << QDir(m_prefix.path()).relativeFilePath(files.next());
  // The iterator returns files in no fixed order, so both lists are sorted before they are
  // compared.
  present.sort();
  expected.sort();
  QCOMPARE(present, expected);

  // The list above compares names only; a program installed without its execute permission would
  // pass it.
  for (const QString& program : {QStringLiteral("bin/htflash"), QStringLiteral("bin/htpack"),
                                 QStringLiteral("bin/htmodemsim"), QStringLiteral("bin/htcapture"),
                                 QStringLiteral("libexec/htflash/htflash-bare"),
                                 QStringLiteral("libexec/htflash/htflash-port")}) {
    QVERIFY2(QFileInfo(Installed(program)).isExecutable(), qPrintable(program));
  }
}

// The install runs with --strip, which must leave this one program untouched, byte for byte.
void TestInstall::install_keeps_the_flash_utility_whole() {
  const QByteArray built = ReadAll(BuildDir() + QStringLiteral("/bin/htflash"));
  // Without this check, two unreadable files would both read as empty and compare equal.
  QVERIFY(!built.isEmpty());
  QVERIFY2(ReadAll(Installed(QStringLiteral("bin/htflash"))) == built,
           "the installed htflash differs from the built one: its release would be gone");
  // Equality only shows that nothing changed on the way; this shows that the installed htpack
  // accepts the installed program as one that carries a release.
  const TRun info = Run(Installed(QStringLiteral("bin/htpack")),
                        {QStringLiteral("info"), Installed(QStringLiteral("bin/htflash"))});
  QVERIFY2(info.exitCode == 0, qPrintable(Describe(info)));
}

// The package's version is the project's; the changelog's newest entry and the metadata's
// release must name it too, with one date.
void TestInstall::version_and_release_date_agree_throughout() {
  // The version compiled into this test is the reference for the programs, the changelog and the
  // metadata alike.
  const QString version = QString::fromLatin1(HtVersion);
  for (const QString& program : Programs) {
    const TRun run =
        Run(Installed(QStringLiteral("bin/") + program), {QStringLiteral("--version")});
    QVERIFY2(run.exitCode == 0, qPrintable(Describe(run)));
    // htflash goes on to name the release it carries.
    QCOMPARE(run.out.split('\n').first(), QStringLiteral("%1 %2").arg(program, version).toUtf8());
  }

  // Read as the distribution's tools read it, which also rejects an entry out of format.
  QTemporaryDir work;
  QVERIFY(work.isValid());
  // gzip writes to its standard output here, so the installed file stays packed; the text goes to
  // a work file because the parser is given a file name.
  const TRun unpack =
      Run(QStringLiteral("gzip"),
          {QStringLiteral("-dc"), Installed(QStringLiteral("share/doc/htflash/changelog.gz"))});
  QVERIFY2(unpack.exitCode == 0, qPrintable(Describe(unpack)));
  const QString changelog = work.filePath(QStringLiteral("changelog"));
  QFile file(changelog);
  QVERIFY(file.open(QIODevice::WriteOnly) && file.write(unpack.out) == unpack.out.size());
  // Closing flushes the text, so the parser, a separate process, sees all of it.
  file.close();
  // Runs the parser once for each field. A failure, or anything on standard error, comes back as a
  // description in brackets, which matches no expected value, so the failing comparison shows what
  // the tool said.
  const auto field = [&](const QString& name) {
    const TRun parse = Run(QStringLiteral("dpkg-parsechangelog"),
                           {QStringLiteral("-l"), changelog, QStringLiteral("-S"), name});
    return parse.exitCode == 0 && parse.err.isEmpty() ? QString::fromUtf8(parse.out.trimmed())
                                                      : QStringLiteral("(%1)").arg(Describe(parse));
  };
  QCOMPARE(field(QStringLiteral("Source")), QStringLiteral("htflash"));
  QCOMPARE(field(QStringLiteral("Version")), version);
  // A description of a failed run does not parse as a date, so it ends at the validity check
  // below.
  const QDateTime entryTime = QDateTime::fromString(field(QStringLiteral("Date")), Qt::RFC2822Date);
  QVERIFY(entryTime.isValid());

  QStringList releases;
  QXmlStreamReader metainfo(ReadAll(Metainfo()));
  // Gathers "version date" for each release element in document order. The loop also ends at a
  // syntax error, so hasError has to be asked afterwards, or a damaged file would pass for a short
  // one.
  while (!metainfo.atEnd()) {
    if (metainfo.readNext() == QXmlStreamReader::StartElement &&
        metainfo.name() == QLatin1String("release")) {
      releases << metainfo.attributes().value(QLatin1String("version")).toString() + u' ' +
                      metainfo.attributes().value(QLatin1String("date")).toString();
    }
  }
  QVERIFY2(!metainfo.hasError(), qPrintable(metainfo.errorString()));
  // The newest release comes first.
  QVERIFY(!releases.isEmpty());
  // The day is taken in the entry's own time zone: an entry of 00:30 +0200 counts for that day,
  // although it is still the day before in UTC.
  QCOMPARE(releases.first(), version + u' ' + entryTime.date().toString(Qt::ISODate));
}

void TestInstall::desktop_entry_and_metadata_are_clean() {
  const TRun desktop = Run(QStringLiteral("desktop-file-validate"), {DesktopEntry()});
  // Empty output is required as well as exit code 0, so a remark that does not change the exit
  // code still fails the test.
  QVERIFY2(desktop.exitCode == 0 && desktop.out.isEmpty() && desktop.err.isEmpty(),
           qPrintable(Describe(desktop)));

  // The whole tree: the metadata, the desktop entry it launches and the icon it names.
  const TRun appstream = Run(QStringLiteral("appstreamcli"),
                             {QStringLiteral("validate-tree"), QStringLiteral("--no-net"),
                              QStringLiteral("--no-color"), m_prefix.path()});
  QVERIFY2(appstream.exitCode == 0, qPrintable(Describe(appstream)));
  // Looks for lines that begin with "E: " or "W: ", after optional blanks, in both output streams.
  // MultilineOption lets "^" match at each line; without it only the very first line would be
  // looked at.
  QVERIFY2(!QRegularExpression(QStringLiteral("^\\s*[EW]: "), QRegularExpression::MultilineOption)
                .match(QString::fromUtf8(appstream.out + appstream.err))
                .hasMatch(),
           qPrintable(Describe(appstream)));
  // Ties the metadata to the desktop entry: its id is the bare AppId, and what it launches is that
  // id with ".desktop" added.
  const QByteArray metainfo = ReadAll(Metainfo());
  QVERIFY(metainfo.contains("<id>" + AppId.toUtf8() + "</id>"));
  QVERIFY(metainfo.contains(">" + AppId.toUtf8() + ".desktop</launchable>"));

  // One id throughout; the class the window's WM_CLASS carries is measured by app_desktop.
  QSettings entry(DesktopEntry(), QSettings::IniFormat);
  entry.beginGroup(QStringLiteral("Desktop Entry"));
  // The icon is given by bare name, without path or extension, so it is looked up among the
  // theme's icon files, which bear the same id.
  QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), AppId);
  QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("htflash"));
  QCOMPARE(entry.value(QStringLiteral("StartupWMClass")).toString(),
           QString::fromLatin1(ApplicationTitle));
}

void TestInstall::icon_files_are_the_window_icon() {
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QImage file(
        Installed(QStringLiteral("share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(AppId)));
    // A missing or unreadable file loads as a null image of size 0 by 0 and fails here.
    QCOMPARE(file.size(), QSize(size, size));
    // PNG loses nothing, so the pixels must match exactly. Both sides are converted first because
    // images of different formats do not compare equal.
    QCOMPARE(file.convertToFormat(QImage::Format_ARGB32),
             DrawProgramIcon(size).toImage().convertToFormat(QImage::Format_ARGB32));
  }

  QSvgRenderer svg(
      Installed(QStringLiteral("share/icons/hicolor/scalable/apps/%1.svg").arg(AppId)));
  QVERIFY(svg.isValid());
  for (const int size : {32, 256}) {
    QImage rendered(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels; without the fill, the parts the drawing leaves open
    // would contain whatever was in memory.
    rendered.fill(Qt::transparent);
    QPainter painter(&rendered);
    svg.render(&painter);
    // The painter has to be finished before the image is read.
    painter.end();
    // Two renderers of one drawing: the same picture, up to the edges' smoothing.
    const double difference = MeanDifference(rendered, DrawProgramIcon(size).toImage());
    // At size 32 there are 32 * 32 * 4 = 4096 channel values, so the differences must add up to
    // less than 8192.
    QVERIFY2(difference < 2.0, qPrintable(QString::number(difference)));
  }
}

// Runs after initTestCase, so the directory is already there to be listed. The expected pages get
// their rows whether installed or not; a missing one then fails in the test instead of going
// unnoticed.
void TestInstall::manual_pages_render_cleanly_data() {
  QTest::addColumn<QString>("page");
  QStringList pages;
  for (const QString& program : Programs) pages << program + QStringLiteral(".1.gz");
  // And whatever other page is installed.
  for (const QString& page :
       QDir(Installed(QStringLiteral("share/man/man1"))).entryList(QDir::Files, QDir::Name)) {
    if (!pages.contains(page)) pages << page;
  }
  for (const QString& page : pages) QTest::newRow(qPrintable(page)) << page;
}

void TestInstall::manual_pages_render_cleanly() {
  QFETCH(QString, page);
  const QString path = Installed(QStringLiteral("share/man/man1/") + page);
  QVERIFY2(QFile::exists(path), qPrintable(path));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // A fixed width keeps the line breaking, and the warnings that come from it, independent of the
  // terminal the test runs in.
  environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
  const TRun man = Run(QStringLiteral("man"),
                       {QStringLiteral("--warnings"), QStringLiteral("-E"), QStringLiteral("UTF-8"),
                        QStringLiteral("-l"), path},
                       environment);
  // Warnings are written to standard error and need not change the exit code, so that stream must
  // be empty too.
  QVERIFY2(man.exitCode == 0 && man.err.isEmpty(), qPrintable(Describe(man)));
  // Guards against a run that succeeds quietly without rendering a page.
  QVERIFY(man.out.contains("NAME"));
}

// Builds a flash utility with the installed htpack, has htpack read it back, and then compares its
// beginning with the installed bare program.
void TestInstall::htpack_builds_from_the_installed_bare_program() {
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString made = work.filePath(QStringLiteral("htflash-made"));
  const QString demo = QStringLiteral(HT_DEMO_DIR);
  const TRun build =
      Run(Installed(QStringLiteral("bin/htpack")),
          {QStringLiteral("build"), QStringLiteral("--out"), made, QStringLiteral("--main"),
           demo + QStringLiteral("/STM0407.HEX"), QStringLiteral("--sound"),
           demo + QStringLiteral("/WARNING.WAV"), QStringLiteral("--ati3"),
           QStringLiteral("Strato 56K"), QStringLiteral("--countries"), QStringLiteral("4,16")});
  QVERIFY2(build.exitCode == 0, qPrintable(Describe(build)));
  const TRun info = Run(Installed(QStringLiteral("bin/htpack")), {QStringLiteral("info"), made});
  QVERIFY2(info.exitCode == 0, qPrintable(Describe(info)));
  // Made from the installed (and stripped) bare program, not from one in the build tree.
  const QByteArray bare = ReadAll(Installed(QStringLiteral("libexec/htflash/htflash-bare")));
  // Every byte array starts with an empty one, so an unreadable bare program would satisfy the
  // next check.
  QVERIFY(!bare.isEmpty());
  QVERIFY(ReadAll(made).startsWith(bare));
}

// The first column is also the expected outcome: the report must appear exactly when the copy was
// stripped.
void TestInstall::stripped_copy_reports_its_missing_release_data() {
  QTest::addColumn<bool>("stripped");
  QTest::addColumn<QStringList>("stripOptions");
  QTest::newRow("not stripped") << false << QStringList();
  // What the distribution's packaging helper runs on every program file.
  QTest::newRow("strip --remove-section=.comment --remove-section=.note")
      << true
      << QStringList{QStringLiteral("--remove-section=.comment"),
                     QStringLiteral("--remove-section=.note")};
  QTest::newRow("strip") << true << QStringList();
}

void TestInstall::stripped_copy_reports_its_missing_release() {
  QFETCH(bool, stripped);
  QFETCH(QStringList, stripOptions);
  QTemporaryDir work;
  QVERIFY(work.isValid());
  const QString copy = work.filePath(QStringLiteral("htflash"));
  // QFile::copy takes the permissions along, so the copy can be executed. Working on a copy
  // matters because strip rewrites the file in place.
  QVERIFY(QFile::copy(BuildDir() + QStringLiteral("/bin/htflash"), copy));
  if (stripped) {
    const TRun strip = Run(QStringLiteral("strip"), stripOptions + QStringList{copy});
    QVERIFY2(strip.exitCode == 0, qPrintable(Describe(strip)));
    // The strip really took the release away.
    const TRun info = Run(Installed(QStringLiteral("bin/htpack")), {QStringLiteral("info"), copy});
    QVERIFY2(info.exitCode != 0, qPrintable(Describe(info)));
  }

  QVERIFY(QDir(work.path()).mkdir(QStringLiteral("c")));
  QFile::setPermissions(work.filePath(QStringLiteral("c")),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // The offscreen platform needs no display. The drive and port variables all point into the work
  // directory, and the port paths name files that do not exist there.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("HTFLASH_DRIVE_C"), work.filePath(QStringLiteral("c")));
  for (int port = 1; port <= 4; ++port) {
    environment.insert(QStringLiteral("HTFLASH_COM%1").arg(port),
                       work.filePath(QStringLiteral("no-such-port-%1").arg(port)));
  }
  // Run is not used here because it waits for the program to end, while this test stops it as soon
  // as the deciding text has arrived.
  QProcess program;
  program.setProcessEnvironment(environment);
  program.setWorkingDirectory(work.path());
  program.start(copy, {});
  QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));

  // The report comes at start-up; an intact release reaches the end of a detection without it.
  QByteArray err;
  QElapsedTimer clock;
  clock.start();
  // Either text settles the outcome. The looser search is enough to stop waiting; the strict one
  // follows after the loop.
  const auto done = [&] {
    return err.contains(MissingReleaseLine) || err.contains("\nComplete.\n");
  };
  while (!done() && clock.elapsed() < 30000 && program.state() == QProcess::Running) {
    // Returns after 200 ms at the latest, so the time limit and the program's state are looked at
    // again even when nothing is written.
    program.waitForReadyRead(200);
    err += program.readAllStandardError();
  }
  // Picks up what arrived between the last read and the end of the loop, such as the final words
  // of a program that has just exited.
  err += program.readAllStandardError();
  program.kill();
  program.waitForFinished(5000);

  // The report counts only at the beginning of a line. The text is escaped so that its punctuation
  // is matched literally.
  const bool reported =
      QRegularExpression(QStringLiteral("(^|\\n)") + QRegularExpression::escape(MissingReleaseLine))
          .match(QString::fromUtf8(err))
          .hasMatch();
  // Checks both directions: a stripped copy has to report, and an intact one must not.
  QVERIFY2(reported == stripped, err.constData());
  // An intact copy that crashed early or ran out of time would also show no report, so it has to
  // prove that it got to the end.
  if (!stripped) QVERIFY2(err.contains("\nComplete.\n"), err.constData());
}

// The icon test draws with Qt's painting classes, so this is not the guiless form of the macro.
QTEST_MAIN(TestInstall)
#include "tst_install.moc"
