/*
 * Runs the event loop in place until the wait ends, asking `done` first so that a result already
 * there wins over a stop or a passed deadline.
 */
#include "modem/LineWait.h"

#include <QCoreApplication>
#include <QTimer>

TWaitEnd WaitInEventLoop(const std::function<bool()>& done,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& stopped) {
  QTimer wake;
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  for (;;) {
    if (done()) return TWaitEnd::Done;
    if (stopped()) return TWaitEnd::Stopped;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return TWaitEnd::TimeUp;
    // Rounded up: 0.4 ms left becomes 1 ms, where 0 would spin through the loop.
    wake.start(
        std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}
