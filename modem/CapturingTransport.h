#pragma once

#include "modem/LineTransport.h"

class TLineCapture;

// A line that keeps a capture of itself: a layer over any kind of line that passes every call
// on to it and notes in the capture what went each way, when the line opened, closed, threw
// output away or failed. What it notes costs the line no wait (see TLineCapture).
//
// The line beneath and the capture must outlive this layer.
class TCapturingTransport final : public TLineTransport {
  Q_OBJECT

 public:
  TCapturingTransport(TLineTransport& line, TLineCapture& capture, QObject* parent = nullptr);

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

 private:
  // What the line still holds of what was handed to it.
  qint64 Unsent() const;
  void NoteIfDrained();

  TLineTransport& m_line;
  TLineCapture& m_capture;
};
