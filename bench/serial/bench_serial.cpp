// Processor time of the link's waits, and how fast a wait reacts to its answer.
//
// A wait must leave the processor to the rest of the machine: processor time over wall time
// during WaitMs(5000) and a 72-tick WaitForAnswer that sees no answer, each at most 0.02. The
// reference is the polling wait that never sleeps, measured in the same run.
// Reaction: the modem sends the awaited answer, the wait returns; median at most 5 ms.

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "SimProcess.h"
#include "modem/SerialLink.h"

using Clock = std::chrono::steady_clock;

namespace {

double ProcessorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename F>
double ProcessorShare(F&& wait) {
  const double cpu0 = ProcessorSeconds();
  const auto wall0 = Clock::now();
  wait();
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  return (ProcessorSeconds() - cpu0) / wall;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!qEnvironmentVariableIsSet("HTFLASH_BIN_DIR")) {
    qputenv("HTFLASH_BIN_DIR", QCoreApplication::applicationDirPath().toLocal8Bit());
  }
  TSimProcess sim;
  if (!sim.Start()) {
    std::fprintf(stderr, "bench_serial: %s\n", qPrintable(sim.ErrorText()));
    return 1;
  }
  sim.MapToCom(1);
  SerialLink link;
  link.SetOpen(true);

  const double waitMs = ProcessorShare([&] { link.WaitMs(5000); });
  const double waitAnswer =
      ProcessorShare([&] { link.WaitForAnswer("Program was successful", 72); });
  // The reference: a wait that polls the window's messages without ever sleeping.
  const double polling = ProcessorShare([] {
    const auto end = Clock::now() + std::chrono::milliseconds(1000);
    while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents);
  });

  // Round trip through the simulator: command out, answer back, wait returns. The one-way
  // reaction is less than this.
  constexpr int Rounds = 200;
  std::vector<double> roundTrips;
  for (int i = 0; i < Rounds; ++i) {
    const auto sent = Clock::now();
    link.SendString("AT\r");
    if (link.WaitForAnswer("OK", 36) != 1) {
      std::fprintf(stderr, "bench_serial: no answer in round %d\n", i);
      return 1;
    }
    roundTrips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    link.WaitForAnswer("\n", 1);  // the answer's last line end
  }
  const double median = Median(roundTrips);
  const double worst = *std::max_element(roundTrips.begin(), roundTrips.end());

  const bool ok = waitMs <= 0.02 && waitAnswer <= 0.02 && median <= 5.0;
  std::printf("processor/wall during WaitMs(5000):             %.4f  (limit 0.02)\n", waitMs);
  std::printf("processor/wall during WaitForAnswer, 72 ticks:  %.4f  (limit 0.02)\n", waitAnswer);
  std::printf("processor/wall of a wait that polls (reference): %.4f  (ratio to it: %.4f, %.4f)\n",
              polling, waitMs / polling, waitAnswer / polling);
  std::printf(
      "answer to return, round trip via htmodemsim:    median %.3f ms, worst %.3f ms over "
      "%d  (limit: median 5 ms)\n",
      median, worst, Rounds);
  std::printf("%s\n", ok ? "serial benchmark: all figures within their limits"
                         : "serial benchmark: FIGURES OUT OF LIMITS");
  return ok ? 0 : 1;
}
