#pragma once

// The whole utility in one process: the real main window with its sequencer, serial link and
// upload, against htmodemsim on pseudo-terminals as COM1 to COM4, with drive C: and the
// current directory in test directories. The dialogue's pauses are real, so waits are long.

#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "SimProcess.h"
#include "StderrCapture.h"
#include "WarningSoundFile.h"
#include "app/Application.h"
#include "app/Gauge.h"
#include "app/MainWindow.h"
#include "modem/SerialLink.h"
#include "payload/LZ.h"
#include "payload/Trailer.h"

namespace e2e {

// Upper bounds only: a run that is on time ends long before them.
constexpr int DetectionTimeoutMs = 90'000;
constexpr int FlashTimeoutMs = 240'000;

inline QString BinDir() {
  return qEnvironmentVariable("HTFLASH_BIN_DIR");
}
// The utility with the demo payload, as the build makes it.
inline QString DemoProgram() {
  return QDir(BinDir()).filePath(QStringLiteral("htflash"));
}

inline std::span<const std::uint8_t> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const std::uint8_t*>(data.constData()),
          static_cast<std::size_t>(data.size())};
}

// Intel HEX text of `records` 16-byte data records from address 0 and the end record, each
// line ended by CR LF, as the boot loader takes it. `seed` makes the images differ.
inline QByteArray HexImage(int records, std::uint8_t seed) {
  QByteArray text;
  for (int r = 0; r < records; ++r) {
    const int address = r * 16;
    QByteArray record;
    record.append(char(16)).append(char(address >> 8)).append(char(address & 0xFF)).append('\0');
    for (int i = 0; i < 16; ++i) record.append(char((seed + r * 7 + i * 13) & 0xFF));
    std::uint8_t sum = 0;
    for (const char c : record) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    record.append(char(static_cast<std::uint8_t>(0x100 - sum)));
    text += ':' + record.toHex().toUpper() + "\r\n";
  }
  return text + ":00000001FF\r\n";
}

// What a flash utility built for a test carries. An empty image has length 0 in the trailer
// and no stream in the payload.
struct TPayloadPlan {
  QByteArray boot;
  QByteArray main;
  QByteArray bootModel = "STB-2.10";
  QByteArray mainModel = "STM-4.07";
  bool ignoreModel = false;
  QByteArray ati3 = "Strato 56K";
  QByteArray builtFor = "Halvern Tarrow test release";
  std::uint8_t language = 0;
  std::vector<int> countries{16};
  // The boot image's coded data spoilt behind its header, as a damaged download would be.
  bool damageBoot = false;
};

inline QByteArray Stream(const QByteArray& hex, const char* name) {
  TLZHeader header;
  header.FileName = name;
  header.ExpandedSize = static_cast<std::int32_t>(hex.size());
  header.Version = "0";
  return LZCompressBytes(Bytes(hex), header);
}

// htflash-bare with the payload of `plan` appended, written to `path`.
inline bool BuildProgram(const TPayloadPlan& plan, const QString& path) {
  QFile bare(QDir(BinDir()).filePath(QStringLiteral("htflash-bare")));
  if (!bare.open(QIODevice::ReadOnly)) return false;
  QByteArray boot = plan.boot.isEmpty() ? QByteArray() : Stream(plan.boot, "STB0210.HEX");
  const QByteArray main = plan.main.isEmpty() ? QByteArray() : Stream(plan.main, "STM0407.HEX");
  if (plan.damageBoot) {
    // Every flag byte 0 from here on: the rest decodes as references, to another length.
    for (qsizetype i = LZHeaderSize + 40; i < boot.size(); ++i) boot[i] = '\0';
  }
  TTrailerFields fields;
  fields.BootLength = static_cast<std::int32_t>(boot.size());
  fields.MainLength = static_cast<std::int32_t>(main.size());
  fields.BootModel = plan.bootModel;
  fields.MainModel = plan.mainModel;
  fields.IgnoreModel = plan.ignoreModel;
  fields.BuiltFor = plan.builtFor;
  fields.Ati3Response = plan.ati3;
  fields.TrailerLanguage = plan.language;
  for (const int c : plan.countries) fields.AllowedCountries[static_cast<std::size_t>(c)] = true;
  const TTrailerBuffer trailer = EncodeTrailer(fields);

  QFile out(path);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  out.write(bare.readAll());
  out.write(TestWarningSound());
  out.write(boot);
  out.write(main);
  out.write(reinterpret_cast<const char*>(trailer.data()), TrailerSize);
  return out.error() == QFileDevice::NoError;
}

// The boot and main images a program file carries, expanded by the utility's own expander.
inline std::pair<QByteArray, QByteArray> ExpandedImages(const QString& program,
                                                        const QString& scratch) {
  QFile file(program);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray all = file.readAll();
  TTrailerBuffer trailer{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(all.constData()) + all.size() - TrailerSize,
              TrailerSize, trailer.begin());
  const TTrailerFields fields = ParseTrailer(trailer);
  const qsizetype mainAt = all.size() - TrailerSize - fields.MainLength;
  const qsizetype bootAt = mainAt - fields.BootLength;
  const auto expand = [&](qsizetype at, qsizetype length, const QString& name) {
    if (length == 0) return QByteArray();
    const QString packed = QDir(scratch).filePath(name + QStringLiteral(".lz"));
    const QString hex = QDir(scratch).filePath(name + QStringLiteral(".hex"));
    QFile p(packed);
    if (!p.open(QIODevice::WriteOnly | QIODevice::Truncate)) return QByteArray();
    p.write(all.mid(at, length));
    p.close();
    LZObj(packed, hex).Decompress();
    QFile h(hex);
    return h.open(QIODevice::ReadOnly) ? h.readAll() : QByteArray();
  };
  return {expand(bootAt, fields.BootLength, QStringLiteral("boot")),
          expand(mainAt, fields.MainLength, QStringLiteral("main"))};
}

// A modal box the run met, and what the sequencer was at when it showed.
struct TBox {
  QString title;
  QString text;
  std::uint16_t step = 0;
};

// One change of a control the flashing phase switches, with the step and the log's last line
// at that moment.
struct TControlEvent {
  QString what;  // "quit on", "quit off", "gauge shown", "gauge hidden"
  std::uint16_t step = 0;
  QString lastLine;
};

// One run of the utility: temporary drive C: and current directory, the four COM ports, the
// window, and a closer for every modal box it opens.
class TE2eRun : public QObject {
 public:
  TE2eRun() {
    m_savedCwd = QDir::currentPath();
    qputenv("HTFLASH_DRIVE_C", m_driveC.path().toLocal8Bit());
    QDir::setCurrent(m_workDir.path());
    // Unmapped ports would be the machine's own; every port names something of this run.
    for (int n = 1; n <= 4; ++n) MapMissing(n);
    m_modalPoll.setInterval(50);
    QObject::connect(&m_modalPoll, &QTimer::timeout, this, [this] { CloseModal(); });
    m_modalPoll.start();
  }

  ~TE2eRun() override {
    m_form.reset();
    // A failed row keeps what each modem received and said: a dialogue fault is read there.
    if (QTest::currentTestFailed()) {
      for (const auto& sim : m_sims) {
        qInfo("the simulator's transcript:\n%s", qPrintable(sim->Transcript().join('\n')));
      }
    }
    m_sims.clear();
    QDir::setCurrent(m_savedCwd);
  }

  TE2eRun(const TE2eRun&) = delete;
  TE2eRun& operator=(const TE2eRun&) = delete;

  // COMn names a device that does not exist.
  void MapMissing(int n) {
    qputenv(QByteArray("HTFLASH_COM") + QByteArray::number(n),
            QDir(m_workDir.path()).filePath(QStringLiteral("no-port-%1").arg(n)).toLocal8Bit());
  }

  // A simulator as COMn; null (with a failed check) when it did not come up.
  TSimProcess* AttachSim(int n, const QStringList& options) {
    auto sim = std::make_unique<TSimProcess>(options);
    if (!sim->Start()) {
      qWarning("htmodemsim did not start: %s", qPrintable(sim->ErrorText()));
      return nullptr;
    }
    sim->MapToCom(n);
    m_sims.push_back(std::move(sim));
    return m_sims.back().get();
  }

  // Creates and shows the window; `commandLine` starts with the program file (OwnPath).
  TForm1& Show(const QStringList& commandLine) {
    m_form = std::make_unique<TForm1>();
    m_form->GivenCommandLine = commandLine;
    m_form->Button1->installEventFilter(this);
    m_form->Gauge1->installEventFilter(this);
    m_form->show();
    return *m_form;
  }

  TForm1& Form() const { return *m_form; }

  // A flash utility built for this run, outside drive C: and the current directory.
  QString Program(const TPayloadPlan& plan, const QString& name) {
    const QString path = QDir(m_programs.path()).filePath(name);
    return BuildProgram(plan, path) ? path : QString();
  }

  QStringList Log() const {
    const QString text = m_form->Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
  }
  QString LastLine() const {
    const QStringList lines = Log();
    return lines.isEmpty() ? QString() : lines.last();
  }

  // The machine waits for a button: idle after detection (20) or closed (99), timer stopped.
  bool Settled() const {
    return m_form &&
           (m_form->Station.Sequencer.FlashStep == 20 ||
            m_form->Station.Sequencer.FlashStep == 99) &&
           !m_form->Timer1.isActive();
  }
  bool Closed() const {
    return m_form && m_form->Station.Sequencer.FlashStep == 99 && !m_form->Timer1.isActive() &&
           LastLine() == QLatin1String("Complete.");
  }

  QString DriveC() const { return m_driveC.path(); }
  QString WorkDir() const { return m_workDir.path(); }

  // Names of the files in drive C: and in the current directory, hidden ones included.
  QStringList FilesLeft() const {
    QStringList names;
    for (const QString& dir : {m_driveC.path(), m_workDir.path()}) {
      for (const QFileInfo& f :
           QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        names << f.fileName();
      }
    }
    return names;
  }

  QList<TBox> Boxes;
  QList<TControlEvent> Controls;
  // Runs on every poll of the modal closer (every 50 ms), also inside the steps' waits.
  std::function<void()> OnPoll;
  // The button a question box is answered with; a box it leaves unanswered (NoButton), and
  // every box without it, is accepted as it stands.
  std::function<QMessageBox::StandardButton(const TBox&)> Answer;
  // Runs at once on every change of a control the flashing phase switches.
  std::function<void(const TControlEvent&)> OnControl;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!m_form) return false;
    QString what;
    if (watched == m_form->Button1 && event->type() == QEvent::EnabledChange) {
      what = m_form->Button1->isEnabled() ? QStringLiteral("quit on") : QStringLiteral("quit off");
    } else if (watched == m_form->Gauge1 && event->type() == QEvent::ShowToParent) {
      what = QStringLiteral("gauge shown");
    } else if (watched == m_form->Gauge1 && event->type() == QEvent::HideToParent) {
      what = QStringLiteral("gauge hidden");
    }
    if (!what.isEmpty()) {
      Controls.append({what, m_form->Station.Sequencer.FlashStep, LastLine()});
      if (OnControl) OnControl(Controls.last());
    }
    return false;
  }

 private:
  void CloseModal() {
    if (OnPoll) OnPoll();
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) return;
    TBox box;
    box.title = modal->windowTitle();
    if (auto* message = qobject_cast<QMessageBox*>(modal)) box.text = message->text();
    box.step = m_form ? m_form->Station.Sequencer.FlashStep : 0;
    Boxes.append(box);
    if (auto* message = qobject_cast<QMessageBox*>(modal); message && Answer) {
      if (QAbstractButton* button = message->button(Answer(box))) {
        button->click();
        return;
      }
    }
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
      dialog->accept();
    } else {
      modal->close();
    }
  }

  QTemporaryDir m_driveC;
  QTemporaryDir m_workDir;
  QTemporaryDir m_programs;
  QString m_savedCwd;
  std::vector<std::unique_ptr<TSimProcess>> m_sims;
  std::unique_ptr<TForm1> m_form;
  QTimer m_modalPoll;
};

// The command a transcript line shows the simulator receiving, without its carriage return;
// empty for what the simulator sent.
inline QString SentCommand(const TSimProcess::TLine& line) {
  if (line.direction != QLatin1String(">>")) return {};
  QString text = line.text;
  if (text.endsWith(QLatin1String("\\r"))) text.chop(2);
  return text;
}

// The commands the simulator received, in order, without their carriage return.
inline QStringList Commands(const TSimProcess& sim) {
  QStringList commands;
  for (const TSimProcess::TLine& line : sim.TimedTranscript()) {
    QString text = SentCommand(line);
    if (text.isEmpty()) continue;
    // The HEX text is one summary line; its bytes are compared on their own.
    if (text.startsWith(QLatin1String("[HEX upload"))) text = QStringLiteral("HEX");
    commands << text;
  }
  return commands;
}

// The place in `lines` of the `occurrence`-th sending of `command`; -1 when there is none.
inline qsizetype SendingAt(const QList<TSimProcess::TLine>& lines, const QString& command,
                           int occurrence) {
  int seen = 0;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (SentCommand(lines[i]) == command && ++seen == occurrence) return i;
  }
  return -1;
}

// Milliseconds from the end of the answer that precedes `command`'s `occurrence`-th sending
// to that sending: the pause the utility kept before it.
inline qint64 PauseBefore(const TSimProcess& sim, const QString& command, int occurrence = 1) {
  const QList<TSimProcess::TLine> lines = sim.TimedTranscript();
  const qsizetype i = SendingAt(lines, command, occurrence);
  for (qsizetype j = i - 1; i > 0 && j >= 0; --j) {
    if (lines[j].direction == QLatin1String("<<")) return lines[i].ms - lines[j].ms;
  }
  return -1;
}

// Milliseconds from the modem's answer to the latest `answered` command before the n-th sending
// of `command`, to that sending; -1 when either is missing. For a pause that the utility counts
// from an answer it waited for, across commands whose answers it does not wait for: the
// simulator stamps an answer when it reads the command, which a loaded machine can make later
// than the sending the utility counts from.
inline qint64 PauseSinceAnswer(const TSimProcess& sim, const QString& command, int occurrence,
                               const QString& answered) {
  const QList<TSimProcess::TLine> lines = sim.TimedTranscript();
  const qsizetype i = SendingAt(lines, command, occurrence);
  for (qsizetype k = i - 1; i > 0 && k >= 0; --k) {
    if (SentCommand(lines[k]) != answered) continue;
    qsizetype answer = -1;
    for (qsizetype j = k + 1; j < i && lines[j].direction != QLatin1String(">>"); ++j) {
      if (lines[j].direction == QLatin1String("<<")) answer = j;
    }
    return answer < 0 ? -1 : lines[i].ms - lines[answer].ms;
  }
  return -1;
}

inline QString Describe(const QList<TControlEvent>& events) {
  QStringList lines;
  for (const TControlEvent& e : events)
    lines << QStringLiteral("%1 @%2 after \"%3\"").arg(e.what).arg(e.step).arg(e.lastLine);
  return lines.join('\n');
}

// Presses "&FLASH!" in the idle state and waits for the closing step (or a box); returns the
// log lines the flashing phase wrote.
inline QStringList Flash(TE2eRun& run) {
  const qsizetype before = run.Log().size();
  run.Controls.clear();
  run.Form().Button2->click();
  if (!QTest::qWaitFor([&] { return run.Closed() || !run.Boxes.isEmpty(); }, FlashTimeoutMs))
    qWarning("no end of the flash; the log ends with: %s", qPrintable(run.LastLine()));
  return run.Log().mid(before);
}

// What every road of the flashing phase leaves at its end.
inline void VerifyClosed(TE2eRun& run) {
  TForm1& form = run.Form();
  QCOMPARE(run.LastLine(), QStringLiteral("Complete."));
  QCOMPARE(form.Station.Sequencer.FlashStep, std::uint16_t(99));
  QVERIFY(!form.Timer1.isActive());
  QVERIFY(form.Button1->isEnabled());
  QVERIFY(form.Button4->isEnabled());
  QVERIFY(!form.Button2->isEnabled());
  for (QCheckBox* box : {form.CheckBox1, form.CheckBox2, form.CheckBox3, form.CheckBox4})
    QVERIFY(!box->isEnabled());
  QVERIFY(!form.Gauge1->isVisibleTo(&form));
  QVERIFY(!form.Label9->isVisibleTo(&form));
  QCOMPARE(form.Gauge1->Progress(), std::int64_t(0));
  QVERIFY(!form.Station.Link.Open());
}

// The rules the flashing phase keeps for "&Quit" and the gauge on every road: "&Quit" is
// locked at steps 21 and 55 and unlocked only by an upload's end (steps 40, 70) or the
// closing step; the gauge shows only once the loader took the programming command and hides
// only at the closing step.
inline void VerifyControlRules(const TE2eRun& run) {
  for (const TControlEvent& e : run.Controls) {
    const QString why = Describe(run.Controls);
    if (e.what == QLatin1String("quit off")) {
      QVERIFY2(e.step == 21 || e.step == 55, qPrintable(why));
    } else if (e.what == QLatin1String("quit on")) {
      QVERIFY2(e.step == 40 || e.step == 70 || e.step == 99, qPrintable(why));
    } else if (e.what == QLatin1String("gauge shown")) {
      QVERIFY2(e.lastLine.startsWith(QLatin1String("Programming FLASHROM on COM")),
               qPrintable(why));
    } else if (e.what == QLatin1String("gauge hidden")) {
      QVERIFY2(e.step == 99, qPrintable(why));
    }
  }
}

}  // namespace e2e

// The tests run on the utility's own application object, so what a step throws is reported
// as in the utility; closing the window must not end the test program.
#define HT_E2E_TEST_MAIN(TestClass)                   \
  int main(int argc, char** argv) {                   \
    THtApplication app(argc, argv);                   \
    THtApplication::setQuitOnLastWindowClosed(false); \
    TestClass test;                                   \
    return QTest::qExec(&test, argc, argv);           \
  }
