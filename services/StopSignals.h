#pragma once

#include <QObject>
#include <QSocketNotifier>

// A logout, a closed terminal or a service manager ends the utility with SIGHUP, SIGINT or
// SIGTERM. Such a signal ends it the way "E&xit" does, through the event loop: the running
// wait returns, no further step runs, and once the loop has ended the port is closed and the
// work files are removed. A second signal ends the program at once.
class TStopSignals : public QObject {
  Q_OBJECT

 public:
  TStopSignals();
  ~TStopSignals() override;
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // The first stop signal received; 0 while none has come.
  int Received() const { return m_received; }

  // Ends the process by the signal received, so that its parent sees it was stopped.
  [[noreturn]] void EndBySignal() const;

 signals:
  void Stopping(int signal);

 private:
  void Read();

  QSocketNotifier* m_notifier = nullptr;
  int m_received = 0;
};
