#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "batch/BatchOptions.h"
#include "modem/LineAddress.h"
#include "modem/PortFacts.h"
#include "services/LineCaptures.h"

// A depot run: one process per port (the dialogue's waits keep one port per event loop, and a
// port that hangs or crashes takes no other with it), at most --jobs at once. Their events are
// shown on standard error with the port in front and, with --json, passed on to standard
// output; at the end one CSV line per port goes to the report.
class TBatchRun : public QObject {
  Q_OBJECT

 public:
  explicit TBatchRun(TBatchOptions options);
  ~TBatchRun() override;

  // Each port keeps a capture of its line at `site`, in its own process.
  void KeepCaptures(const TCaptureSite& site);
  // Runs every port to its result and returns the exit status.
  int Run();
  // A stop signal: every running port is stopped as the window's stop does; the ports not yet
  // started end "failed".
  void Stop(int signal);

 private:
  struct TJob {
    QString Label;
    QString Device;
    TLineAddress Line;
    int Slot = 1;
    // The last upload progress: what it says to people, and when it was last said as a line.
    QString Progress;
    QElapsedTimer SinceProgressLine;
    QString ProgressImage;
    QElapsedTimer ImageClock;
    std::unique_ptr<QProcess> Process;
    QByteArray Out;
    QByteArray Err;
    QJsonObject Result;
    // The port's own folder in drive C:, its name there, and the folder opened when it was made.
    QString DriveC;
    QByteArray DriveCName;
    int DriveCFd = -1;
    bool Started = false;
    bool Done = false;
  };

  void Plan();
  void StartMore();
  // `present`: the serial ports that are there, read once for the ports started together.
  void StartJob(TJob& job, const QList<TPortDescription>& present);
  // Makes the port's folder in drive C: with a name no one can guess, exclusively (nothing
  // that was there before is used); false, with why, when none can be made.
  bool MakeWorkFolder(TJob& job, QString& why);
  void ReadOut(TJob& job, bool all);
  void ReadErr(TJob& job, bool all);
  void Ended(TJob& job);
  void Conclude(TJob& job, const QJsonObject& result);
  void Publish(const QJsonObject& event);
  void ShowProgress(TJob& job, const QJsonObject& event);
  // A line for people on standard error (and in the support log), above the progress lines;
  // with --quiet only results, failures of the run itself and the summary reach standard
  // error.
  void Say(const QString& line, bool evenQuiet = false);
  // The progress lines of the ports, rewritten in place on a terminal.
  void DrawProgress();
  void EraseProgress();
  int ExitStatus() const;
  // Appends this run's lines; false (said on standard error) when they could not be written.
  bool WriteReport();

  TBatchOptions m_options;
  TCaptureSite m_captures;
  // The release's images as this run's check found them: the ports' captures name them.
  TCheckedRelease m_release;
  // What each port's process runs (PortProgram in BatchRun.cpp).
  QString m_portProgram;
  QList<std::shared_ptr<TJob>> m_jobs;
  int m_running = 0;
  int m_stopSignal = 0;
  // Drive C: (as the window has it), opened when checked; -1, with why, when it cannot be used.
  QString m_driveCBase;
  int m_driveCFd = -1;
  QString m_driveCFault;
  // Standard error is a terminal: progress lines are rewritten in place.
  bool m_terminal = false;
  int m_progressLinesDrawn = 0;
};

// `htflash --batch ...`: the whole depot run; `htflash --batch-port ...`: one port of it.
// Returns nothing when `arguments` asks for neither.
std::optional<int> RunBatchIfAsked(int argc, char* argv[], const QStringList& arguments);
