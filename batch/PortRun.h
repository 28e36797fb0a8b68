#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <cstdint>

#include "batch/BatchOptions.h"
#include "sequencer/SequencerHost.h"
#include "station/FlashStation.h"

// One port of a depot run, in a process of its own: the station's detection and flash of that
// one port, asked for as a person at the window would (the modem found is the one flashed),
// then the modem asked again once it has restarted. Every event goes to standard output as a
// line of JSON; the port's result comes from the flash's outcome record.
class TPortRun : public QObject, public TSequencerHost {
  Q_OBJECT

 public:
  explicit TPortRun(TPortRunOptions options);
  ~TPortRun() override;

  // Starts the station; the event loop then runs the port to its result, after which the
  // application's loop is told to exit with ExitStatus().
  void Start();
  // A stop signal: the wait in hand returns, no further step runs, and the port ends
  // "failed"; the caller closes the port and removes the work files once the loop has ended.
  void Stop(int signal);
  // Once the loop has ended after a stop.
  void CleanUp();
  int ExitStatus() const { return m_exitStatus; }

  // The host: what this process shows of the station's calls (it has no controls).
  void ShowLogLine(const QString& text) override;
  // What the window asks of the person in front of it has no place here, nor the ports the
  // run that started this process has reported.
  void LogAdvice(const QString&) override {}
  void ShowPortChoice(const TPortChoice&) override {}
  QString RetryAdvice() const override;
  void ReadCommandLine() override;
  bool BoxTicked(int port) const override;
  void SetGaugeMax(std::int32_t max) override;
  void SetGaugeProgress(std::int64_t progress) override;
  // Only with --finish-unfinished: no one stands at a depot's port to say it is that modem.
  bool FinishThroughRecord(int port, const TFlashRecord& record) override;

 private:
  // After detection: the modem found is flashed; a port without one ends here.
  void AfterDetection();
  // The station's run has ended: the port's result from the flash's record.
  void AfterEnd(const TFlashOutcome& outcome);
  void AfterClose();
  void DryRunResult();
  // The second probe, once the modem has restarted: its result for a flash judged `judged`.
  void Verify(TFlashJudgement judged);
  QString StopReason() const;
  void Finish(const char* result, const QString& reason);
  void Emit(const QJsonObject& event);
  void EmitProgress(bool force);
  QJsonObject Event(const char* kind) const;
  // The release's facts, with the digests of its images as the station has them checked.
  void AddReleaseFields(QJsonObject& result);
  QString Diagnosis() const;

  TPortRunOptions m_options;
  TFlashStation m_station;
  QElapsedTimer m_clock;

  bool m_finished = false;
  int m_stopSignal = 0;
  int m_exitStatus = 1;
  // Said with a refusal of a modem whose record was there but not used.
  QString m_recordHint;
  QString m_lastDiagnostic;
  QString m_identAfter;
  QString m_image;
  std::int64_t m_total = 0;
  std::int64_t m_sent = 0;
  QElapsedTimer m_sinceProgress;
};

// The process of one port: `htflash-port --batch-port SLOT DEVICE LABEL ...` (BatchOptions.h),
// or htflash itself with the same arguments.
int RunPortProcess(int argc, char* argv[], const QStringList& arguments);
