#pragma once

#include <functional>
#include <optional>

#include "modem/LineTransport.h"

class TLineCapture;

// The capture a line's opening goes into; null: that line is not captured.
using TCaptureOf = std::function<TLineCapture*(const TLineAddress& line)>;

// A line that keeps a capture of itself: a layer over any kind of line that passes every call
// on to it and notes in the capture what went each way, when the line opened (its settings,
// DTR and RTS raised, what a network server confirmed, the control lines the far end drives
// where the line reports them), closed, threw output away or failed. Each opening asks which
// capture it goes into, so one layer serves every port its kind of line opens. What it notes
// costs the line no wait (see TLineCapture).
//
// The line beneath and the captures must outlive this layer.
class TCapturingTransport final : public TLineTransport {
  Q_OBJECT

 public:
  TCapturingTransport(TLineTransport& line, TCaptureOf captureOf, QObject* parent = nullptr);
  // Every opening into `capture`.
  TCapturingTransport(TLineTransport& line, TLineCapture& capture, QObject* parent = nullptr);

  // Which capture the next opening goes into.
  void SetCaptureOf(TCaptureOf captureOf);

  void Open(const TLineAddress& line, std::int32_t baud, const QString& retryAdvice) override;
  bool IsOpen() const override;
  void SetBaud(std::int32_t baud) override;
  qint64 Write(const QByteArray& bytes) override;
  void PushHeld() override;
  qint64 Pending() const override;
  qint64 Queued() const override;
  TTransmitter Transmitter() override;
  std::chrono::milliseconds ReachDelay() const override;
  void ClearOutput() override;
  void WaitForWritten(std::chrono::milliseconds timeout) override;
  qint64 BytesAvailable() const override;
  QByteArray Read(qint64 maximum) override;
  void Close(bool dropUnsent) override;
  void SetLineStatus(const TLineStatus* status) override;
  void Stop() override;
  std::optional<TControlLines> ControlLines() override;

 private:
  // What the line still holds of what was handed to it.
  qint64 Unsent() const;
  void NoteIfDrained();
  // The control lines the far end drives, when the line reports them and they changed.
  void NoteControlLines();

  TLineTransport& m_line;
  TCaptureOf m_captureOf;
  // The capture of the line open now (or opened last); null while none is kept.
  TLineCapture* m_capture = nullptr;
  std::optional<TControlLines> m_seen;
};
