#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include "capture/CaptureFormat.h"

struct TCapture {
  TCaptureHeader header;
  std::vector<TCaptureRecord> records;  // in the order of the file, their times never falling
  // The capture ends with its end record; a run that ended without closing it (killed, a
  // crash) leaves a capture that is read as far as it goes.
  bool complete = false;

  // The outcome its end record carries; empty when it has none.
  QJsonObject Outcome() const { return complete ? records.back().outcome : QJsonObject(); }
};

// A capture, or why it is refused: one line that names the line of the file where reading
// stopped. Refused are: a file over MaxCaptureFile or a line over MaxCaptureLine, a last line
// cut short, a header of another format or another version, a line that is no JSON object, a
// record of a kind this version does not have or a field of the wrong type or range, times
// that go backwards, an upload's records out of their order, and anything after the end.
struct TCaptureRead {
  std::optional<TCapture> capture;
  QString error;
};

// The error follows a subject: "is empty", "line 7 goes back in time: ...".
TCaptureRead ReadCapture(const QByteArray& bytes);
// The same from a file, which must be a plain file; the error names the file.
TCaptureRead ReadCaptureFile(const QString& path);
// A reader's error after its subject: "FILE is empty", "FILE: line 7 is cut short: ...".
QString CaptureError(const QString& subject, const QString& why);
