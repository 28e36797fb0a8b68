#pragma once

// Runs htmodemsim on a pseudo-terminal of its own for one test:
//
//   TSimProcess sim({"--state", "boot", "--country", "001"});
//   QVERIFY2(sim.Start(), qPrintable(sim.ErrorText()));
//   sim.MapToCom(2);                      // HTFLASH_COM2 = sim.LinkPath()
//   ... drive the code under test ...
//   QCOMPARE(sim.Transcript(), TSimProcess::ReadGolden("probe_boot.txt"));
//
// Every simulator gets a private directory, so tests run in parallel. The transcript and the
// saved upload live there and can be read while the simulator runs. The destructor stops it.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QtGlobal>
#include <utility>

class TSimProcess {
 public:
  // One line of the transcript: milliseconds since the simulator started, ">>" (received),
  // "<<" (sent) or "--" (an event of the line), and the text with control characters shown
  // as \r, \n and \xHH.
  struct TLine {
    qint64 ms = 0;
    QString direction;
    QString text;
  };

  explicit TSimProcess(QStringList options = {}) : m_options(std::move(options)) {}
  ~TSimProcess() { Stop(); }
  TSimProcess(const TSimProcess&) = delete;
  TSimProcess& operator=(const TSimProcess&) = delete;

  // $HTFLASH_BIN_DIR/htmodemsim.
  static QString Executable() {
    return QDir(qEnvironmentVariable("HTFLASH_BIN_DIR")).filePath(QStringLiteral("htmodemsim"));
  }

  // Starts the simulator and returns once its link is in place; false (see ErrorText) when it
  // did not come up.
  bool Start() {
    if (!m_dir.isValid()) return Fail(QStringLiteral("no temporary directory"));
    m_process.setProgram(Executable());
    m_process.setArguments(QStringList{QStringLiteral("--link"), LinkPath(),
                                       QStringLiteral("--transcript"), TranscriptPath(),
                                       QStringLiteral("--save-upload"), UploadPath()} +
                           m_options);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start();
    if (!m_process.waitForStarted(5000)) return Fail(m_process.errorString());
    while (!m_process.readAllStandardOutput().contains("->") || !QFile::exists(LinkPath())) {
      if (!m_process.waitForReadyRead(5000)) {
        return Fail(QStringLiteral("htmodemsim did not come up: ") +
                    QString::fromLocal8Bit(m_process.readAllStandardError()));
      }
    }
    return true;
  }

  // SIGTERM, as a user's Ctrl-C would; the simulator removes its link and ends.
  void Stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
      m_process.kill();
      m_process.waitForFinished(5000);
    }
  }

  bool Running() const { return m_process.state() == QProcess::Running; }
  qint64 ProcessId() const { return m_process.processId(); }
  int ExitCode() const { return m_process.exitCode(); }
  QString ErrorText() const { return m_error; }

  // The path to open as the serial device (a link to the simulator's pseudo-terminal).
  QString LinkPath() const { return m_dir.filePath(QStringLiteral("line")); }
  QString TranscriptPath() const { return m_dir.filePath(QStringLiteral("transcript.txt")); }
  QString UploadPath() const { return m_dir.filePath(QStringLiteral("upload.hex")); }
  // A directory that lives as long as this object, for the test's own files.
  QString Directory() const { return m_dir.path(); }

  // COMn of the code under test opens this simulator.
  void MapToCom(int comNumber) const {
    qputenv(QByteArray("HTFLASH_COM") + QByteArray::number(comNumber), LinkPath().toLocal8Bit());
  }

  // The transcript without the times: "<direction> <text>" per line, ready to compare with a
  // golden file.
  QStringList Transcript() const { return ReadTranscript(TranscriptPath()); }
  QList<TLine> TimedTranscript() const { return ReadTimedTranscript(TranscriptPath()); }
  // The HEX text as the boot loader received it, byte for byte.
  QByteArray SavedUpload() const { return ReadUpload(UploadPath()); }

  // The same, read from a simulator's files at `path` (one that another machine ran).
  static QList<TLine> ReadTimedTranscript(const QString& path) {
    QList<TLine> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return lines;
    static const QRegularExpression pattern(QStringLiteral("^(\\d+) (>>|<<|--) (.*)$"));
    for (const QByteArray& raw : file.readAll().split('\n')) {
      const auto match = pattern.match(QString::fromLatin1(raw));
      if (!match.hasMatch()) continue;
      lines.append({match.captured(1).toLongLong(), match.captured(2), match.captured(3)});
    }
    return lines;
  }
  static QStringList ReadTranscript(const QString& path) {
    QStringList lines;
    for (const TLine& line : ReadTimedTranscript(path)) lines << line.direction + ' ' + line.text;
    return lines;
  }
  static QByteArray ReadUpload(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QByteArray StandardError() { return m_process.readAllStandardError(); }

  // Waits, the event loop running, until the transcript holds `line` (as Transcript() gives
  // it, e.g. ">> ATGM\r"); false after `timeoutMs`.
  bool WaitForTranscriptLine(const QString& line, int timeoutMs = 5000) const {
    return QTest::qWaitFor([&] { return Transcript().contains(line); }, timeoutMs);
  }

  // A golden transcript: lines of a file under tests/, blank lines and lines starting with
  // "#" left out. `relativePath` is relative to the source tree's tests/ folder.
  static QStringList ReadGolden(const QString& relativePath) {
    QFile file(QDir(qEnvironmentVariable("HTFLASH_SOURCE_DIR"))
                   .filePath(QStringLiteral("tests/") + relativePath));
    QStringList lines;
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<missing golden file>")};
    for (const QByteArray& raw : file.readAll().split('\n')) {
      const QString line = QString::fromLatin1(raw);
      if (line.trimmed().isEmpty() || line.startsWith('#')) continue;
      lines << line;
    }
    return lines;
  }

 private:
  bool Fail(const QString& why) {
    m_error = why;
    Stop();
    return false;
  }

  QStringList m_options;
  QTemporaryDir m_dir;
  QProcess m_process;
  QString m_error;
};
