// The step timer's beat, seen from the sequencer and from the modem: detection and a whole
// flash of small images by the real main window in one process against htmodemsim, round after
// round ("&Start Over" between them).
//
//   bench_steps [--rounds N]        (default 3; about 20 s a round)
//
// Reports
//   - every interval of Timer1 from the moment it was started (by a step's last action, a
//     button or an upload's end) to its tick: nominal 200 ms, never shorter;
//   - the gaps of the simulator's transcript that hold timer ticks besides fixed pauses,
//     against the sum of those ticks and pauses, with the gaps of fixed pauses alone as the
//     reference measured in the same run.
// Exits 1 when a tick came early (an interval under 199.5 ms) or a round did not take the full
// road of the flashing phase. Needs HTFLASH_BIN_DIR (htflash-bare, htmodemsim) and an
// offscreen or real display.

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "Roads.h"
#include "SimProcess.h"
#include "WindowBench.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int DetectionBoundMs = 60'000;
constexpr int FlashBoundMs = 120'000;
constexpr double TickMs = 200.0;
// A start stamped a few microseconds after the timer's own start may read that much short.
constexpr double EarlyMs = 199.5;

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The window with a stamp on every start of Timer1 (a step's last action, a button, an
// upload's end) and on every tick, read before the step that the tick runs.
class TStepForm : public TForm1 {
 public:
  TStepForm() {
    Timer1.installEventFilter(this);
    QObject::connect(&Station, &TFlashStation::TimerStarted, this,
                     [this] { m_started = Clock::now(); });
  }

  std::vector<double> Intervals;
  QStringList Early;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &Timer1 && event->type() == QEvent::Timer && m_started) {
      Intervals.push_back(Milliseconds(Clock::now() - *m_started));
      if (Intervals.back() < EarlyMs)
        Early << QStringLiteral("%1 ms before step %2")
                     .arg(Intervals.back(), 0, 'f', 2)
                     .arg(Station.Step());
      m_started.reset();
    }
    return TForm1::eventFilter(watched, event);
  }

 private:
  std::optional<Clock::time_point> m_started;
};

QStringList Log(const TForm1& form) {
  const QString text = form.Memo1->toPlainText();
  return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// Waiting for a button: idle after detection (20) or closed (99), the timer stopped.
bool Settled(const TForm1& form) {
  return (form.Station.Sequencer.FlashStep == 20 || form.Station.Sequencer.FlashStep == 99) &&
         !form.Timer1.isActive();
}

// A gap of the full road: from the last answer the modem sent before the command's n-th
// sending in the round to that sending.
struct TGap {
  const char* command;
  int occurrence;
  int ticks;
  int pauseMs;
  const char* what;
};

// The pauses of the steps and operations on the full road, two images needed.
const TGap Gaps[] = {
    {"ATGBOOT5", 1, 3, 1000, "country answer: steps 22, 24, 25; 500 + 500"},
    {"ATI0", 1, 0, 700, "200 + 500"},
    {"AT{A}", 1, 0, 500, "500"},
    {"HEX", 1, 1, 300, "step 30; 300, and the upload itself"},
    {"ATGM", 1, 1, 2000, "upload's end: step 40; 1000, 1000"},
    {"ATGBOOT5", 2, 4, 2800, "800, 1000; steps 50, 52, 54, 55; 500 + 500"},
    {"ATI0", 2, 0, 700, "200 + 500"},
    {"AT{A}", 2, 0, 500, "500"},
    {"HEX", 2, 1, 300, "step 60; 300, and the upload itself"},
    {"ATGM", 2, 1, 6000, "upload's end: step 70; 5000, 1000"},
    {"AT&F1S0=0&W&F2S0=0&W1YZ", 1, 1, 1500, "800; step 90; 200, 500"},
};

// The gap in the transcript's lines from `from` on (one round); -1 when the command is missing.
qint64 GapBefore(const QList<TSimProcess::TLine>& lines, qsizetype from, const TGap& gap) {
  int seen = 0;
  for (qsizetype i = from; i < lines.size(); ++i) {
    if (lines[i].direction != QLatin1String(">>")) continue;
    QString text = lines[i].text;
    if (text.endsWith(QLatin1String("\\r"))) text.chop(2);
    if (text.startsWith(QLatin1String("[HEX upload"))) text = QStringLiteral("HEX");
    if (text != QLatin1String(gap.command) || ++seen < gap.occurrence) continue;
    for (qsizetype j = i - 1; j >= from; --j) {
      if (lines[j].direction == QLatin1String("<<")) return lines[i].ms - lines[j].ms;
    }
    return -1;
  }
  return -1;
}

int Run(const QStringList& args) {
  const int rounds = BenchOption(args, QStringLiteral("--rounds"), 3);
  if (rounds < 1) {
    std::fprintf(stderr, "bench_steps: bad options\n");
    return 2;
  }
  QTemporaryDir driveC;
  QTemporaryDir work;
  qputenv("HTFLASH_DRIVE_C", driveC.path().toLocal8Bit());
  QDir::setCurrent(work.path());
  const QString program = work.filePath(QStringLiteral("htflash-steps"));
  TSimProcess sim;
  if (!BuildProgram(RoadPayload(QStringLiteral("both")), program) || !sim.Start()) {
    std::fprintf(stderr, "bench_steps: no program or no simulator: %s\n",
                 qPrintable(sim.ErrorText()));
    return 2;
  }
  sim.MapToCom(1);
  for (int n = 2; n <= 4; ++n)
    qputenv(QByteArray("HTFLASH_COM") + QByteArray::number(n),
            work.filePath(QStringLiteral("no-port")).toLocal8Bit());

  TStepForm form;
  form.GivenCommandLine = {program};
  form.show();
  const QStringList road{rows::Passed1,  rows::Entering, rows::Needs1,      rows::Programming,
                         rows::Sent,     rows::Checking, rows::Starting,    rows::Passed2,
                         rows::Entering, rows::Needs2,   rows::Programming, rows::Sent,
                         rows::Checking, rows::Starting, rows::Resetting,   rows::Complete};
  std::vector<std::vector<qint64>> gaps(std::size(Gaps));
  bool fullRoads = true;

  for (int round = 1; round <= rounds; ++round) {
    if (round > 1) form.Button4->click();
    if (!QTest::qWaitFor([&] { return Settled(form); }, DetectionBoundMs) ||
        !form.Button2->isEnabled()) {
      std::printf("round %d: detection did not offer \"&FLASH!\"; the log: %s\n", round,
                  qPrintable(Log(form).join(" | ")));
      return 1;
    }
    const qsizetype from = sim.TimedTranscript().size();
    const qsizetype before = Log(form).size();
    form.Button2->click();
    if (!QTest::qWaitFor([&] { return Settled(form) && form.Station.Sequencer.FlashStep == 99; },
                         FlashBoundMs)) {
      std::printf("round %d: no end of the flash at step %d; the log: %s\n", round,
                  form.Station.Sequencer.FlashStep, qPrintable(Log(form).join(" | ")));
      return 1;
    }
    if (Log(form).mid(before) != road) {
      std::printf("round %d: not the full road: %s\n", round,
                  qPrintable(Log(form).mid(before).join(" | ")));
      fullRoads = false;
      continue;
    }
    const QList<TSimProcess::TLine> lines = sim.TimedTranscript();
    for (std::size_t g = 0; g < std::size(Gaps); ++g)
      gaps[g].push_back(GapBefore(lines, from, Gaps[g]));
    std::printf("round %d: %zu intervals so far\n", round, form.Intervals.size());
    std::fflush(stdout);
  }

  std::vector<double> intervals = form.Intervals;
  if (intervals.empty()) {
    std::printf("no timer interval measured\n");
    return 1;
  }
  std::sort(intervals.begin(), intervals.end());
  const auto early =
      std::count_if(intervals.begin(), intervals.end(), [](double ms) { return ms < EarlyMs; });
  std::printf("\nTimer1, from its start to its tick (nominal %.0f ms), %zu intervals:\n", TickMs,
              intervals.size());
  std::printf("  min %.2f ms  median %.2f ms  max %.2f ms; early (under %.1f ms): %lld\n",
              intervals.front(), intervals[intervals.size() / 2], intervals.back(), EarlyMs,
              static_cast<long long>(early));
  if (!form.Early.isEmpty()) std::printf("  early: %s\n", qPrintable(form.Early.join(", ")));

  std::printf(
      "\nTranscript gaps (ms; each round's figure; the difference is the worst round's):\n");
  std::printf("  %-26s %5s %8s  %-22s %6s  %s\n", "before", "ticks", "expected", "measured", "diff",
              "made of");
  double worstPause = 0;
  double shortPerTick = 0;
  for (std::size_t g = 0; g < std::size(Gaps); ++g) {
    const TGap& gap = Gaps[g];
    const qint64 expected = gap.ticks * qint64(TickMs) + gap.pauseMs;
    QStringList figures;
    qint64 worst = 0;
    for (const qint64 ms : gaps[g]) {
      figures << QString::number(ms);
      if (std::abs(ms - expected) > std::abs(worst)) worst = ms - expected;
    }
    if (gap.ticks == 0) {
      worstPause = std::max(worstPause, double(std::abs(worst)));
    } else {
      // Short is what an early tick makes; the upload's own time only lengthens a gap.
      for (const qint64 ms : gaps[g])
        shortPerTick = std::max(shortPerTick, double(expected - ms) / gap.ticks);
    }
    const QString name =
        QStringLiteral("%1 #%2").arg(QLatin1String(gap.command)).arg(gap.occurrence);
    std::printf("  %-26s %5d %8lld  %-22s %+6lld  %s\n", qPrintable(name.left(26)), gap.ticks,
                static_cast<long long>(expected), qPrintable(figures.join(' ')),
                static_cast<long long>(worst), gap.what);
  }
  std::printf("\nfixed pauses alone (the reference): worst difference %.0f ms\n", worstPause);
  std::printf("gaps with ticks: worst shortfall %.1f ms per tick\n", shortPerTick);

  const bool pass = early == 0 && fullRoads;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return RunWindowBench(argc, argv, Run);
}
