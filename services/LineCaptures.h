#pragma once

#include <QString>
#include <memory>
#include <string>

class TCaptureWriter;

// The captures a run keeps of its ports' lines (see capture/ and doc/capture-format.md): beside
// the run's support log in the private state directory, one file per port, readable by the
// user alone, and pruned with the log (TSupportLog keeps the newest runs, their captures with
// them).

// Where a run's captures go: the private state directory, and the run's name (its support
// log's file name without ".log"), which every capture's file name begins with.
struct TCaptureSite {
  QString directory;
  QString run;

  bool Empty() const { return run.isEmpty(); }
};

// The file of the capture of port `port` in run `run`: "RUN_PORT.capture.jsonl", the port's
// name ("COM1", "/dev/ttyUSB3", "rfc2217://rack7:4001") as letters, digits and dashes; a
// second one of the same name gets a number ("RUN_COM1-2.capture.jsonl").
QString CaptureFileName(const QString& run, const QString& port, int attempt = 1);

// The run a file of the state directory belongs to: RUN of its support log "RUN.log" or of a
// capture "RUN_PORT.capture.jsonl"; empty for every other file.
std::string RunOfStateFile(const std::string& name);

// Whether the run keeps captures: the settings file's "capture = off" says no (see
// PortChoice.h). A setting that cannot be read is said on standard error, and captures are
// kept.
bool CapturesWanted();

// A new file for port `port`'s capture at `site`, private (0600) in the private directory
// (made when missing), never through a link or over a file that is there; its path in `path`.
// Null, with the reason in `why`, when it cannot be made.
std::unique_ptr<TCaptureWriter> CreateCaptureFile(const TCaptureSite& site, const QString& port,
                                                  QString& path, QString& why);
