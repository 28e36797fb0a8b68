#include "modem/LineWait.h"

#include <QCoreApplication>
#include <QTimer>

#include "modem/SerialLink.h"

bool StopRequested() {
  return SerialLink::Terminating();
}

TWaitEnd WaitInEventLoop(const std::function<bool()>& done,
                         std::chrono::steady_clock::time_point deadline) {
  QTimer wake;
  wake.setSingleShot(true);
  wake.setTimerType(Qt::PreciseTimer);
  for (;;) {
    if (done()) return TWaitEnd::Done;
    if (StopRequested()) return TWaitEnd::Stopped;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return TWaitEnd::TimeUp;
    wake.start(
        std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
}
