// The fault matrix: for every command of the flash dialogue, and for the HEX text of both
// images, the modem stays silent, answers "ERROR", sends noise around its answer, or drops the
// line. Each case detects the modem on COM1, presses "&FLASH!" and must end where the flashing
// rules lead: "Complete." with "&Quit" and "&Start Over" usable, or the refusal of the modem.
// The table gives the ending worked out from those rules; the checks that hold for every case
// (no hang, no error box, no success line without the modem's answer behind it, work files)
// come on top.

#include <algorithm>
#include <numeric>
#include <vector>

#include "Roads.h"

using namespace e2e;
using namespace e2e::rows;

namespace {

// Bounds against a hang; a case on time ends long before them.
constexpr int DetectionBoundMs = 30'000;
constexpr int FlashBoundMs = 90'000;
// Long enough for three ticks of the sequencer and a late upload event.
constexpr int AfterEndMs = 700;

const QString RefusalText = QStringLiteral("Incorrect flash utility for modem.");
const QString NoModemFound = QStringLiteral("No modem found.");
const QString BootHex = QStringLiteral("~1~Z~6~X.$$$");
const QString MainHex = QStringLiteral("~1~Z~6~2.$$$");

// Images larger than a pseudo-terminal and the port's output buffer hold together, so a line
// that drops at the first record finds the transfer still sending.
const QByteArray LargeBoot = HexImage(1500, 1);
const QByteArray LargeMain = HexImage(1500, 2);

// One command of the dialogue as the simulator names it ("CMD#N": its N-th receipt, "HEX#N":
// the N-th upload), and a label for the row names.
struct TTarget {
  const char* label;
  const char* name;
};

constexpr TTarget Targets[] = {
    {"country check ATY14", "ATY14"},
    {"boot ATGBOOT5", "ATGBOOT5#1"},
    {"boot ATI0", "ATI0#1"},
    {"boot AT{A}", "AT{A}#1"},
    {"boot HEX upload", "HEX#1"},
    {"boot ATGM", "ATGM#1"},
    {"main ATGBOOT5", "ATGBOOT5#2"},
    {"main ATI0", "ATI0#2"},
    {"main AT{A}", "AT{A}#2"},
    {"main HEX upload", "HEX#2"},
    {"main ATGM", "ATGM#2"},
    {"settings AT&F1S0=0&W&F2S0=0&W1YZ", "AT&F1S0=0&W&F2S0=0&W1YZ"},
};

constexpr const char* Faults[] = {"silent", "error", "noise", "drop"};

enum class TEnding { Complete, Refusal };

// What one case must end in.
struct TExpected {
  TEnding ending = TEnding::Complete;
  QStringList log;  // the flashing phase's lines, English
  QStringList filesLeft;
  QString portLine;  // COM1's caption at the end; empty: as detection left it
};

// The endings, worked out from the rules of the flashing phase for the demo-like modem on
// COM1 (running, country "016", models "STB-2.10 STM-4.07") and a release for country 16
// with both images. A line that drops is silence for every later command; the port is not
// reopened on any of these roads before the closing step.
TExpected Expect(const QString& target, const QString& fault) {
  const QStringList bootOk{Passed1, Entering, Needs1, Programming, Sent, Checking, Starting};
  const QStringList mainOk{Passed2, Entering, Needs2, Programming, Sent, Checking, Starting};
  const QStringList tail{Resetting, Complete};
  const QStringList full = bootOk + mainOk + tail;
  const bool error = fault == QLatin1String("error");

  // Noise around an answer never hides it nor makes one up; and no answer to the settings
  // command is awaited at all.
  if (fault == QLatin1String("noise") || target.startsWith(QLatin1String("AT&F"))) {
    return {TEnding::Complete, full, {}, {}};
  }
  if (target == QLatin1String("ATY14")) {
    // The only allowed country is not confirmed: the modem is refused, nothing is logged.
    return {TEnding::Refusal, {}, {}, {}};
  }
  if (target == QLatin1String("ATGBOOT5#1")) {
    // Step 25 deletes the boot image's HEX file when the loader cannot be entered.
    return {TEnding::Complete, {Passed1, NoFlash, Complete}, {}, {}};
  }
  if (target == QLatin1String("ATI0#1")) {
    if (fault != QLatin1String("drop")) {
      // "No update needed": the start command goes out unanswered-for and the main image
      // follows, the modem untouched by the fault from then on.
      return {TEnding::Complete, QStringList{Passed1, Entering, NoNeed1} + mainOk + tail, {}, {}};
    }
    // Dropped: the start command and the main image's ATGBOOT5 go into a dead line; the
    // main image's HEX file stays after the failed entry until the next start.
    return {
        TEnding::Complete, {Passed1, Entering, NoNeed1, Passed2, NoFlash, Complete}, {MainHex}, {}};
  }
  if (target == QLatin1String("AT{A}#1")) {
    // The boot image's HEX file stays after a failed programming command.
    if (error)
      return {TEnding::Complete, {Passed1, Entering, Needs1, NoFlash, Complete}, {BootHex}, {}};
    return {TEnding::Complete,
            {Passed1, Entering, Needs1, NotRespondingAbort, Complete},
            {BootHex},
            NoModemFound};
  }
  if (target == QLatin1String("HEX#1")) {
    if (fault == QLatin1String("silent")) {
      // No verdict reads as a good one; the loader then starts the intact code.
      return {TEnding::Complete, full, {}, {}};
    }
    if (error) {
      // The text went out whole; the loader's "ERROR" is no verdict it knows, and the code
      // it then reports corrupt still leads on to the main image.
      return {TEnding::Complete,
              QStringList{Passed1, Entering, Needs1, Programming, Sent, Checking, CodeCorrupt} +
                  mainOk + tail,
              {},
              {}};
    }
    // The transfer fails; the start command meets a dead line: failure, HEX file deleted.
    return {TEnding::Complete,
            {Passed1, Entering, Needs1, Programming, NotSent, Checking, NotResponding, Complete},
            {},
            {}};
  }
  if (target == QLatin1String("ATGM#1")) {
    return {TEnding::Complete,
            {Passed1, Entering, Needs1, Programming, Sent, Checking, NotResponding, Complete},
            {},
            {}};
  }
  if (target == QLatin1String("ATGBOOT5#2")) {
    return {TEnding::Complete, bootOk + QStringList{Passed2, NoFlash, Complete}, {MainHex}, {}};
  }
  if (target == QLatin1String("ATI0#2")) {
    // "No update needed" for the main image deletes its HEX file and ends the flash.
    return {TEnding::Complete, bootOk + QStringList{Passed2, Entering, NoNeed2, Complete}, {}, {}};
  }
  if (target == QLatin1String("AT{A}#2")) {
    if (error) {
      return {TEnding::Complete,
              bootOk + QStringList{Passed2, Entering, Needs2, NoFlash, Complete},
              {MainHex},
              {}};
    }
    return {TEnding::Complete,
            bootOk + QStringList{Passed2, Entering, Needs2, NotRespondingAbort, Complete},
            {MainHex},
            NoModemFound};
  }
  if (target == QLatin1String("HEX#2")) {
    if (fault == QLatin1String("silent")) return {TEnding::Complete, full, {}, {}};
    // After the main image every verdict and every answer to the start command leads on to
    // the settings rewrite.
    const QString upload = error ? Sent : NotSent;
    const QString start = error ? CodeCorrupt : NotResponding;
    return {TEnding::Complete,
            bootOk + QStringList{Passed2, Entering, Needs2, Programming, upload, Checking, start} +
                tail,
            {},
            {}};
  }
  // ATGM#2: the start command's answer does not matter after the main image.
  return {TEnding::Complete,
          bootOk +
              QStringList{Passed2, Entering, Needs2, Programming, Sent, Checking, NotResponding} +
              tail,
          {},
          {}};
}

QStringList FaultOptions(const QString& target, const QString& fault) {
  if (fault == QLatin1String("silent")) return {"--silent", target};
  if (fault == QLatin1String("error")) return {"--error", target};
  if (fault == QLatin1String("noise")) return {"--noise-on", target};
  return {"--drop-on", target};
}

// "k/N" from HT_MATRIX_PART: this run takes the cases k, k + N, k + 2N ... (from 1). Unset,
// it takes them all.
std::pair<int, int> Part() {
  const QStringList parts = qEnvironmentVariable("HT_MATRIX_PART").split(QLatin1Char('/'));
  if (parts.size() != 2) return {1, 1};
  const int k = parts[0].toInt();
  const int n = parts[1].toInt();
  return n >= 1 && k >= 1 && k <= n ? std::pair{k, n} : std::pair{1, 1};
}

// Sent by the simulator: lines of its transcript in one direction that contain `text`.
qsizetype SimLines(const TSimProcess& sim, const QString& direction, const QString& text) {
  const QList<TSimProcess::TLine> lines = sim.TimedTranscript();
  return std::count_if(lines.begin(), lines.end(), [&](const TSimProcess::TLine& line) {
    return line.direction == direction && line.text.contains(text);
  });
}

qsizetype SimLinesEqual(const TSimProcess& sim, const QString& direction, const QString& text) {
  const QList<TSimProcess::TLine> lines = sim.TimedTranscript();
  return std::count_if(lines.begin(), lines.end(), [&](const TSimProcess::TLine& line) {
    return line.direction == direction && line.text == text;
  });
}

// Uploads the loader read to their end record without a fault of the text.
qsizetype WholeUploads(const TSimProcess& sim) {
  static const QRegularExpression whole(
      QStringLiteral("^\\[HEX upload: \\d+ bytes, \\d+ records\\]$"));
  const QList<TSimProcess::TLine> lines = sim.TimedTranscript();
  return std::count_if(lines.begin(), lines.end(), [](const TSimProcess::TLine& line) {
    return line.direction == QLatin1String(">>") && whole.match(line.text).hasMatch();
  });
}

}  // namespace

class TestFaultMatrix : public QObject {
  Q_OBJECT

 private slots:
  void fault_ends_where_the_rules_lead_data();
  void fault_ends_where_the_rules_lead();
};

void TestFaultMatrix::fault_ends_where_the_rules_lead_data() {
  QTest::addColumn<QString>("target");
  QTest::addColumn<QString>("fault");
  QTest::addColumn<int>("ending");
  QTest::addColumn<QStringList>("log");
  QTest::addColumn<QStringList>("filesLeft");
  QTest::addColumn<QString>("portLine");

  struct TCase {
    QString label;
    QString target;
    QString fault;
    TExpected expected;
  };
  std::vector<TCase> cases;
  for (const TTarget& target : Targets) {
    for (const char* fault : Faults) {
      const QString name = QString::fromLatin1(target.name);
      cases.push_back({QStringLiteral("%1 / %2").arg(target.label, fault), name,
                       QString::fromLatin1(fault), Expect(name, QString::fromLatin1(fault))});
    }
  }

  // The parts get about the same length of pauses: the longest cases first, each to the part
  // with the least so far. A case's length goes with its log; detection comes on top.
  const auto [part, parts] = Part();
  std::vector<std::size_t> order(cases.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto cost = [&](std::size_t i) { return 4 + cases[i].expected.log.size(); };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return cost(a) > cost(b); });
  std::vector<qsizetype> load(static_cast<std::size_t>(parts), 0);
  std::vector<bool> mine(cases.size(), false);
  for (const std::size_t i : order) {
    const auto least = std::min_element(load.begin(), load.end()) - load.begin();
    load[static_cast<std::size_t>(least)] += cost(i);
    mine[i] = least == part - 1;
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!mine[i]) continue;
    const TCase& c = cases[i];
    QTest::newRow(qPrintable(c.label))
        << c.target << c.fault << static_cast<int>(c.expected.ending) << c.expected.log
        << c.expected.filesLeft << c.expected.portLine;
  }
}

void TestFaultMatrix::fault_ends_where_the_rules_lead() {
  QFETCH(QString, target);
  QFETCH(QString, fault);
  QFETCH(int, ending);
  QFETCH(QStringList, log);
  QFETCH(QStringList, filesLeft);
  QFETCH(QString, portLine);

  const bool dropInUpload =
      fault == QLatin1String("drop") && target.startsWith(QLatin1String("HEX"));
  TPayloadPlan plan = RoadPayload(QStringLiteral("both"));
  if (dropInUpload) {
    plan.boot = LargeBoot;
    plan.main = LargeMain;
  }

  TE2eRun run;
  const QString program = run.Program(plan, QStringLiteral("htflash-matrix"));
  QVERIFY(!program.isEmpty());
  TSimProcess* sim = run.AttachSim(1, FaultOptions(target, fault));
  QVERIFY(sim);
  TForm1& form = run.Show({program});
  QTRY_VERIFY_WITH_TIMEOUT(run.Settled(), DetectionBoundMs);
  QVERIFY(form.Button2->isEnabled());
  const QString detectedLine = form.Edit1->text();
  const qsizetype before = run.Log().size();

  form.Button2->click();
  const bool ended = QTest::qWaitFor(
      [&] { return run.Closed() || (!form.isVisible() && !run.Boxes.isEmpty()); }, FlashBoundMs);
  QVERIFY2(ended, qPrintable(QStringLiteral("no end of the flash at step %1; the log ends with: %2")
                                 .arg(form.Sequencer.FlashStep)
                                 .arg(run.LastLine())));
  // Nothing may move once the run has ended: no tick, no late upload event.
  QTest::qWait(AfterEndMs);
  const QStringList phase = run.Log().mid(before);
  QCOMPARE(phase, log);

  // The fault was met: the dialogue reached the command (or the upload) it is set on.
  const QString command = target.section(QLatin1Char('#'), 0, 0);
  const int receipt =
      target.contains(QLatin1Char('#')) ? target.section(QLatin1Char('#'), 1).toInt() : 1;
  const qsizetype reached = Commands(*sim).count(command) + SimLines(*sim, "--", "line dropped");
  QVERIFY2(reached >= receipt, qPrintable(Commands(*sim).join(' ')));

  // No success line without the answer behind it.
  QVERIFY(phase.count(Sent) <= WholeUploads(*sim));
  QVERIFY(phase.count(Starting) <= SimLines(*sim, "<<", "Starting Modem Code"));
  QVERIFY(phase.count(Entering) <= SimLinesEqual(*sim, "<<", "\\r\\nBoot>"));
  QVERIFY(phase.count(Programming) <= SimLines(*sim, "<<", "Prog HEX"));

  if (static_cast<TEnding>(ending) == TEnding::Refusal) {
    QCOMPARE(run.Boxes.size(), qsizetype(1));
    QCOMPARE(run.Boxes[0].title, QStringLiteral("Error"));
    QCOMPARE(run.Boxes[0].text, RefusalText);
    QVERIFY(!form.isVisible());
    QVERIFY(!form.Timer1.isActive());
  } else {
    QVERIFY2(run.Boxes.isEmpty(), qPrintable(run.Boxes.value(0).text));
    VerifyClosed(run);
    VerifyControlRules(run);
    QCOMPARE(form.Edit1->text(), portLine.isEmpty() ? detectedLine : portLine);
  }
  QCOMPARE(run.FilesLeft(), filesLeft);
}

HT_E2E_TEST_MAIN(TestFaultMatrix)
#include "tst_fault_matrix.moc"
