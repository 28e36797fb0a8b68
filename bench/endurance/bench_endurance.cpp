// Endurance of one window: detection and a whole flash against htmodemsim, then "&Start Over",
// round after round in the same process. After each round: resident memory, open file
// descriptors and the round's ending (the flashing phase's log and the files left behind).
//
//   bench_endurance [--rounds N] [--warm-up N] [--drift-kib N]
//
// Needs HTFLASH_BIN_DIR (htflash-bare, htmodemsim) and an offscreen or real display. Exits 1
// when a round ends otherwise than the first, a round does not end "Complete.", the resident
// memory of the rounds from the warm-up round on spreads by --drift-kib or more, or their
// descriptor count is not constant.

#include <malloc.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

#include "Roads.h"
#include "WindowBench.h"

using namespace e2e;

namespace {

constexpr int DetectionBoundMs = 60'000;
constexpr int FlashBoundMs = 120'000;
// Lets what the closing step handed to the event loop run before measuring.
constexpr int SettleMs = 300;

struct TRound {
  qint64 rssKib = 0;
  qint64 heapKib = 0;
  qsizetype fds = 0;
  double seconds = 0;
  bool sameEnding = true;
};

qint64 ResidentKib() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  }
  return -1;
}

// What the program's allocations hold: tells live growth from pages the allocator keeps.
qint64 HeapInUseKib() {
  return static_cast<qint64>(mallinfo2().uordblks / 1024);
}

// The listing itself holds one descriptor while it reads; that one counts every time alike.
qsizetype OpenDescriptors() {
  return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

int Run(const QStringList& args) {
  const int rounds = BenchOption(args, QStringLiteral("--rounds"), 30);
  const int warmUp = BenchOption(args, QStringLiteral("--warm-up"), 5);
  const int driftKib = BenchOption(args, QStringLiteral("--drift-kib"), 1024);
  if (rounds < 1 || warmUp < 1 || warmUp > rounds || driftKib < 1) {
    std::fprintf(stderr, "bench_endurance: bad options\n");
    return 2;
  }

  TE2eRun run;
  const QString program = run.Program(RoadPayload(QStringLiteral("both")), "htflash-endurance");
  if (program.isEmpty() || run.AttachSim(1, {}) == nullptr) {
    std::fprintf(stderr, "bench_endurance: no program or no simulator\n");
    return 2;
  }
  TForm1& form = run.Show({program});

  std::printf("round  VmRSS kB  heap kB  fds  seconds  ending\n");
  // Kept small and allocated up front: what the measurement keeps must not count as growth.
  std::vector<TRound> results;
  results.reserve(static_cast<std::size_t>(rounds));
  QStringList reference;
  QElapsedTimer total;
  total.start();
  for (int round = 1; round <= rounds; ++round) {
    QElapsedTimer clock;
    clock.start();
    if (round > 1) {
      if (!form.Button4->isEnabled()) {
        std::printf("round %d: \"&Start Over\" is not usable\n", round);
        return 1;
      }
      form.Button4->click();
    }
    if (!QTest::qWaitFor([&] { return run.Settled(); }, DetectionBoundMs) ||
        !form.Button2->isEnabled()) {
      std::printf("round %d: detection did not offer \"&FLASH!\"; last line: %s\n", round,
                  qPrintable(run.LastLine()));
      return 1;
    }
    const qsizetype detectionLines = run.Log().size();
    // The harness's own record of the controls would otherwise grow with every round.
    run.Controls.clear();
    form.Button2->click();
    if (!QTest::qWaitFor([&] { return run.Closed() || !run.Boxes.isEmpty(); }, FlashBoundMs)) {
      std::printf("round %d: no end of the flash at step %d; last line: %s\n", round,
                  form.Station.Sequencer.FlashStep, qPrintable(run.LastLine()));
      return 1;
    }
    QTest::qWait(SettleMs);

    TRound result;
    result.rssKib = ResidentKib();
    result.heapKib = HeapInUseKib();
    result.fds = OpenDescriptors();
    result.seconds = clock.elapsed() / 1000.0;
    const QStringList ending =
        run.Log().mid(detectionLines) + QStringList{"files:"} + run.FilesLeft();
    if (round == 1) reference = ending;
    result.sameEnding = ending == reference;
    std::printf("%5d  %8lld  %7lld  %3lld  %7.1f  %s\n", round, result.rssKib, result.heapKib,
                static_cast<long long>(result.fds), result.seconds,
                qPrintable(!result.sameEnding ? QStringLiteral("DIFFERENT: ") + ending.join(" | ")
                           : round == 1       ? run.LastLine() + QStringLiteral(" (the reference)")
                                              : run.LastLine() + QStringLiteral(" (as round 1)")));
    std::fflush(stdout);
    results.push_back(result);
  }

  std::printf("\nround 1 ended with: %s\n", qPrintable(reference.join(" | ")));
  bool pass = reference.contains(QStringLiteral("Complete."));
  for (const TRound& r : results) pass = pass && r.sameEnding;

  const auto from = results.begin() + (warmUp - 1);
  const auto [minRss, maxRss] = std::minmax_element(
      from, results.end(), [](const TRound& a, const TRound& b) { return a.rssKib < b.rssKib; });
  const auto [minFds, maxFds] = std::minmax_element(
      from, results.end(), [](const TRound& a, const TRound& b) { return a.fds < b.fds; });
  const qint64 spread = maxRss->rssKib - minRss->rssKib;
  const qint64 heapDrift = results.back().heapKib - from->heapKib;
  const qint64 drift = results.back().rssKib - from->rssKib;
  std::printf(
      "rounds %d..%d: VmRSS %lld..%lld kB (spread %lld kB, last minus first %+lld kB, "
      "limit %d kB); descriptors %lld..%lld; round 1: %lld kB, %lld descriptors\n",
      warmUp, rounds, minRss->rssKib, maxRss->rssKib, spread, drift, driftKib,
      static_cast<long long>(minFds->fds), static_cast<long long>(maxFds->fds),
      results.front().rssKib, static_cast<long long>(results.front().fds));
  std::printf("rounds %d..%d: heap in use %lld kB to %lld kB (%+lld kB)\n", warmUp, rounds,
              from->heapKib, results.back().heapKib, heapDrift);
  std::printf("%d rounds in %.0f s\n", rounds, total.elapsed() / 1000.0);
  pass = pass && spread < driftKib && minFds->fds == maxFds->fds;
  std::printf("%s\n", pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return RunWindowBench(argc, argv, Run);
}
