#pragma once

#include <QString>

// The System events log as every operation sees it: one call appends one whole line.
// The main window implements it; tests use a recorder.
class TLogSink {
 public:
  virtual ~TLogSink() = default;
  virtual void LogEvent(const QString& text) = 0;
};
