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

enum class TEnding { Complete, Refusal };

// Where a run ends: the flashing phase's lines (English), the files left in drive C: and the
// current directory, and COM1's caption (empty: as detection left it).
struct TRoad {
  TEnding ending = TEnding::Complete;
  QStringList log;
  QStringList filesLeft;
  QString portLine;
};

// The roads the faults lead to, worked out from the rules of the flashing phase for a running
// modem on COM1 (country "016", models "STB-2.10 STM-4.07") and a release for country 16 with
// both images. A dropped line is silence for every later command (the country check alone
// notices the failed line); none of these roads opens the port anew before the closing step.
namespace road {

const QStringList BootOk{Passed1, Entering, Needs1, Programming, Sent, Checking, Starting};
const QStringList MainOk{Passed2, Entering, Needs2, Programming, Sent, Checking, Starting};
const QStringList Tail{Resetting, Complete};

const TRoad Full{TEnding::Complete, BootOk + MainOk + Tail, {}, {}};
// The one allowed country is not confirmed; the check itself logs nothing.
const TRoad Refused{TEnding::Refusal, {}, {}, {}};
// The line failed during the check: its silence says nothing of the modem's country, and the
// check ends as on a port that cannot be used.
const TRoad LineLostInCheck{
    TEnding::Complete, {QStringLiteral("Could not open COM port -- aborting."), Complete}, {}, {}};
// Step 25 deletes the boot image's HEX file when the loader cannot be entered.
const TRoad NoLoader1{TEnding::Complete, {Passed1, NoFlash, Complete}, {}, {}};
// No model answer: the boot code "needs no update", the start command goes out without a
// wait, and the main image follows.
const TRoad NotNeeded1{
    TEnding::Complete, QStringList{Passed1, Entering, NoNeed1} + MainOk + Tail, {}, {}};
// As above into a dead line: the main image's loader entry fails, and its HEX file stays
// until the next start.
const TRoad NotNeeded1Dead{
    TEnding::Complete, {Passed1, Entering, NoNeed1, Passed2, NoFlash, Complete}, {MainHex}, {}};
// A failed programming command keeps the image's HEX file until the next start; an
// unanswered one marks the port's line.
const TRoad NoProg1{TEnding::Complete,
                    {Passed1, Entering, Needs1, NotRespondingAbort, Complete},
                    {BootHex},
                    NoModemFound};
const TRoad ProgRefused1{
    TEnding::Complete, {Passed1, Entering, Needs1, NoFlash, Complete}, {BootHex}, {}};
// The text went out whole; "ERROR" is no verdict, and the code the loader then reports
// corrupt still leads on to the main image.
const TRoad TextRefused1{
    TEnding::Complete,
    QStringList{Passed1, Entering, Needs1, Programming, Sent, Checking, CodeCorrupt} + MainOk +
        Tail,
    {},
    {}};
// The transfer fails, no verdict comes, and the start command meets a dead line: failure.
const TRoad UploadLost1{
    TEnding::Complete,
    {Passed1, Entering, Needs1, Programming, NotSent, Checking, NotResponding, Complete},
    {},
    {}};
// The start command unanswered after the boot image: failure, its HEX file deleted.
const TRoad NoStart1{
    TEnding::Complete,
    {Passed1, Entering, Needs1, Programming, Sent, Checking, NotResponding, Complete},
    {},
    {}};
// The main image's HEX file stays after a failed loader entry or programming command.
const TRoad NoLoader2{
    TEnding::Complete, BootOk + QStringList{Passed2, NoFlash, Complete}, {MainHex}, {}};
// "No update needed" for the main image deletes its HEX file and ends the flash.
const TRoad NotNeeded2{
    TEnding::Complete, BootOk + QStringList{Passed2, Entering, NoNeed2, Complete}, {}, {}};
const TRoad NoProg2{TEnding::Complete,
                    BootOk + QStringList{Passed2, Entering, Needs2, NotRespondingAbort, Complete},
                    {MainHex},
                    NoModemFound};
const TRoad ProgRefused2{TEnding::Complete,
                         BootOk + QStringList{Passed2, Entering, Needs2, NoFlash, Complete},
                         {MainHex},
                         {}};
// After the main image every verdict and every answer to the start command leads on to the
// settings rewrite.
const TRoad TextRefused2{
    TEnding::Complete,
    BootOk + QStringList{Passed2, Entering, Needs2, Programming, Sent, Checking, CodeCorrupt} +
        Tail,
    {},
    {}};
const TRoad UploadLost2{
    TEnding::Complete,
    BootOk + QStringList{Passed2, Entering, Needs2, Programming, NotSent, Checking, NotResponding} +
        Tail,
    {},
    {}};
const TRoad NoStart2{
    TEnding::Complete,
    BootOk + QStringList{Passed2, Entering, Needs2, Programming, Sent, Checking, NotResponding} +
        Tail,
    {},
    {}};

}  // namespace road

constexpr const char* Faults[] = {"silent", "error", "noise", "drop"};

// One command of the dialogue as the simulator names it ("CMD#N": its N-th receipt, "HEX#N":
// the N-th upload; #1 belongs to the boot image, #2 to the main image), and the road each
// fault leads to, in the order of Faults. Noise around an answer neither hides it nor makes
// one up; no answer to the settings command is awaited.
struct TRow {
  const char* target;
  const TRoad* roads[4];
};

using namespace road;

const TRow Matrix[] = {
    // clang-format off
    //                            silent            error             noise   drop
    {"ATY14",                    {&Refused,         &Refused,         &Full,  &LineLostInCheck}},
    {"ATGBOOT5#1",               {&NoLoader1,       &NoLoader1,       &Full,  &NoLoader1}},
    {"ATI0#1",                   {&NotNeeded1,      &NotNeeded1,      &Full,  &NotNeeded1Dead}},
    {"AT{A}#1",                  {&NoProg1,         &ProgRefused1,    &Full,  &NoProg1}},
    // Silent: no verdict reads as a good one, and the loader then starts the intact code.
    {"HEX#1",                    {&Full,            &TextRefused1,    &Full,  &UploadLost1}},
    {"ATGM#1",                   {&NoStart1,        &NoStart1,        &Full,  &NoStart1}},
    {"ATGBOOT5#2",               {&NoLoader2,       &NoLoader2,       &Full,  &NoLoader2}},
    {"ATI0#2",                   {&NotNeeded2,      &NotNeeded2,      &Full,  &NotNeeded2}},
    {"AT{A}#2",                  {&NoProg2,         &ProgRefused2,    &Full,  &NoProg2}},
    {"HEX#2",                    {&Full,            &TextRefused2,    &Full,  &UploadLost2}},
    {"ATGM#2",                   {&NoStart2,        &NoStart2,        &Full,  &NoStart2}},
    {"AT&F1S0=0&W&F2S0=0&W1YZ",  {&Full,            &Full,            &Full,  &Full}},
    // clang-format on
};

// "ATI0#2" reads "main ATI0" in the row names.
QString Label(const QString& target) {
  const QString command = target.section(QLatin1Char('#'), 0, 0);
  const QString what = command == QLatin1String("HEX") ? QStringLiteral("HEX upload") : command;
  if (target.endsWith(QLatin1String("#1"))) return QStringLiteral("boot ") + what;
  if (target.endsWith(QLatin1String("#2"))) return QStringLiteral("main ") + what;
  return what;
}

QStringList FaultOptions(const QString& target, const QString& fault) {
  if (fault == QLatin1String("silent")) return {"--silent", target};
  if (fault == QLatin1String("error")) return {"--error", target};
  if (fault == QLatin1String("noise")) return {"--noise-on", target};
  return {"--drop-on", target};
}

// "k/N" from HT_MATRIX_PART: this run takes the k-th of N shares of the cases. Unset, it
// takes them all.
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
    const TRoad* road;
  };
  std::vector<TCase> cases;
  for (const TRow& row : Matrix) {
    const QString target = QString::fromLatin1(row.target);
    for (std::size_t f = 0; f < std::size(Faults); ++f) {
      cases.push_back({QStringLiteral("%1 / %2").arg(Label(target), Faults[f]), target,
                       QString::fromLatin1(Faults[f]), row.roads[f]});
    }
  }

  // The parts get about the same length of pauses: the longest cases first, each to the part
  // with the least so far. A case's length goes with its log; detection comes on top.
  const auto [part, parts] = Part();
  std::vector<std::size_t> order(cases.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto cost = [&](std::size_t i) { return 4 + cases[i].road->log.size(); };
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
    QTest::newRow(qPrintable(c.label)) << c.target << c.fault << static_cast<int>(c.road->ending)
                                       << c.road->log << c.road->filesLeft << c.road->portLine;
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
                                 .arg(form.Station.Sequencer.FlashStep)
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
