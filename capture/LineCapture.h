#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <map>
#include <memory>

#include "capture/CaptureFormat.h"
#include "capture/CaptureWriter.h"

// The settings a line opens with, as the capture keeps them.
struct TCaptureSettings {
  int baud = 115200;
  int dataBits = 8;
  QString parity = QStringLiteral("none");
  int stopBits = 1;
  QString flow = QStringLiteral("rts/cts");
};

// One port's capture for one run. The capturing line (modem/CapturingTransport.h) notes what
// passes on the line; the station notes the steps, the log rows and the uploads. Each note
// becomes one record, stamped with the monotonic clock, handed to the writer and written off
// the caller's thread. Nothing here may stop or slow a flash: a record the writer cannot take
// is counted, and the capture says how many were lost.
//
// Used on one thread, the one that drives the line.
class TLineCapture {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the capture: time 0 is now, and the header goes first (its `started` is filled in).
  TLineCapture(std::unique_ptr<TCaptureWriter> writer, TCaptureHeader header);
  // Finishes the capture (see Finish).
  ~TLineCapture();
  TLineCapture(const TLineCapture&) = delete;
  TLineCapture& operator=(const TLineCapture&) = delete;

  // ---- What the utility does.
  // The utility is in `step` now (a step it is in already is not noted again); `name` is
  // for people.
  void NoteStep(int step, const QString& name = {});
  // The utility wrote a log row: the catalogue's row number (-1 for a line of its own) and the
  // text as written.
  void NoteLogRow(int row, const QString& text);
  // An upload of the release's image `image` ("boot", "main"), whose text is `text`, begins;
  // `sha256` is the text's digest in hexadecimal when the caller has it (the release's check
  // made it), else it is made here. While the bytes handed to the line are that text's own,
  // from its start, they are only counted; from the first byte that differs they are kept
  // whole. The upload ends by itself once the line took the whole text; EndUpload ends it
  // otherwise (cut short, refused), as does anything that ends the line's output (a discard,
  // a close, a failure).
  void BeginUpload(const QString& image, const QByteArray& text, const QByteArray& sha256 = {});
  void EndUpload();
  // The outcome of a flash on the port ended: the capture's end record carries the last one.
  void NoteOutcome(const QJsonObject& outcome);

  // ---- What passes on the line.
  void NoteOpen(const QString& device, const TCaptureSettings& settings);
  void NoteOpenFailed(const QString& device, const QString& reason);
  void NoteBaud(int baud);
  // Control lines set by the utility (dtr, rts) or reported by the line (cts, dsr, dcd, ri):
  // only those named.
  void NoteControlSet(const std::map<QString, bool>& lines);
  void NoteControlSeen(const std::map<QString, bool>& lines);
  // A setting a network serial server confirmed ("baud", "115200").
  void NoteConfirmed(const QString& what, const QString& value);
  void NoteSent(const QByteArray& bytes);
  void NoteReceived(const QByteArray& bytes);
  // Everything handed over has left the line's own buffers.
  void NoteDrained();
  // An upload handed over whole waits to hear that the line took it (NoteDrained): asking the
  // line how much it still holds is worth its cost only then.
  bool AwaitsDrain() const;
  void NoteDiscarded(qint64 bytes);
  void NoteClosed(qint64 droppedBytes);
  void NoteFailed(const QString& reason);

  // Ends the capture: an upload in hand ends, the records lost are counted, the end record
  // goes last, and everything is in the file when it returns, unless the disk does not take
  // it in time (TCaptureWriter::FileWait; Error says so). Notes after it are ignored.
  void Finish();
  // Everything noted so far is in the file when it returns (a reader may look), within the
  // same bound.
  void Flush();
  // Why the capture could not be written whole; empty while it is.
  QString Error() const;
  // Records the writer could not take.
  qint64 Lost() const { return m_lost; }

 private:
  struct TUpload;

  void Put(TCaptureRecord&& record, bool closing = false);
  bool SayLost(qint64 time, bool closing);
  void PutData(TCaptureKind kind, const QByteArray& bytes);
  void PutLines(TCaptureKind kind, const std::map<QString, bool>& lines);
  qint64 Now() const;

  std::unique_ptr<TCaptureWriter> m_writer;
  Clock::time_point m_start;
  std::unique_ptr<TUpload> m_upload;
  int m_step = -1;
  qint64 m_lost = 0;
  qint64 m_unsaid = 0;  // lost since the last record that said so
  QString m_lostReason;
  QJsonObject m_outcome;
  QString m_error;
  bool m_finished = false;
};
