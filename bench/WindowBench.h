#pragma once

// What the benchmarks that drive the real window against the simulator share (bench_steps,
// bench_endurance): their options and their start.

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include "app/Application.h"

// The value after `name` on the command line, a whole number; `fallback` when it is not there.
inline int BenchOption(const QStringList& args, const QString& name, int fallback) {
  const qsizetype at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
}

// Runs `run` with the program's arguments in the utility's own application. A refused modem
// closes the window: the benchmark must still report, not quit.
inline int RunWindowBench(int argc, char** argv, int (*run)(const QStringList& args)) {
  THtApplication app(argc, argv);
  THtApplication::setQuitOnLastWindowClosed(false);
  return run(QCoreApplication::arguments());
}
