#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "payload/Release.h"

// The command line of depot mode:
//   htflash --batch [--port P]... [--dry-run] [--finish-unfinished] [--json] [--jobs N]
//                   [--report FILE] [--verbose | --quiet] [--no-capture]
// and the one a port's own process is started with (never typed by a user), by the port
// program or by htflash itself:
//   htflash-port --batch-port SLOT DEVICE LABEL [--program FILE] [--run-version V]
//                [--adapter-serial SERIAL] [--dry-run] [--finish-unfinished] [--verbose]
//                [--capture RUN [--image NAME:SIZE:SHA256]...]
struct TBatchOptions {
  QStringList Ports;  // as given: COM1 to COM4 or device paths; empty: every COM port found
  bool DryRun = false;
  // A modem found in its boot loader is finished through the record of the flash that left it
  // there; without this it is checked as any other (and refused).
  bool FinishUnfinished = false;
  bool Json = false;
  int Jobs = 0;  // 0: every port at once
  QString Report;
  // The window's debug lines too; or only the results and the summary.
  bool Verbose = false;
  bool Quiet = false;
  bool Help = false;
  // Each port keeps no capture of its line.
  bool NoCapture = false;
};

struct TPortRunOptions {
  int Slot = 1;  // the COM number the sequencer knows the port by
  QString Device;
  QString Label;  // COMn, or the device path as given
  // The program file whose release is flashed, the run's own; empty: this process's.
  QString Program;
  // The version of the run that started this process; empty: not said.
  QString RunVersion;
  // The serial number of the port's adapter, as the run found it when it started the port.
  QString AdapterSerial;
  bool DryRun = false;
  bool FinishUnfinished = false;
  bool Verbose = false;
  // The run whose captures this port's joins (its name); empty: none is kept.
  QString CaptureRun;
  // The release's images as the run's check found them, for the capture's header.
  TCheckedRelease ReleaseCheck;
};

inline constexpr char BatchSwitch[] = "--batch";
inline constexpr char PortRunSwitch[] = "--batch-port";
inline constexpr char FinishUnfinishedSwitch[] = "--finish-unfinished";
inline constexpr char NoCaptureSwitch[] = "--no-capture";
inline constexpr char CaptureRunSwitch[] = "--capture";
inline constexpr char ImageSwitch[] = "--image";
inline constexpr char ProgramSwitch[] = "--program";
inline constexpr char RunVersionSwitch[] = "--run-version";
inline constexpr char AdapterSerialSwitch[] = "--adapter-serial";

// An image as the port's command line carries it: "boot:59149:d057...".
QString ImageArgument(const TImageCheck& check);

// Parses `arguments` (the program's name first, then --batch). Empty with `error` set when the
// command line is wrong.
std::optional<TBatchOptions> ParseBatchOptions(const QStringList& arguments, QString& error);
std::optional<TPortRunOptions> ParsePortRunOptions(const QStringList& arguments, QString& error);

// A port as given to --port: "COM1" to "COM4" (any case) gives 1 to 4; 0 for a device path.
int ComNumberOf(const QString& port);

extern const char BatchUsage[];
