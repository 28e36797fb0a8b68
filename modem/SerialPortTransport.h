#pragma once

#include <QSerialPort>

#include "modem/LineStatus.h"
#include "modem/LineTransport.h"

// A serial device of this machine (a UART, a USB serial adapter, a USB modem, a
// pseudo-terminal), held exclusively while open. What its driver holds and whether its
// transmitter still sends come from the driver's reports (TLineStatus).
class TSerialPortTransport final : public TLineTransport {
  Q_OBJECT

 public:
  explicit TSerialPortTransport(QObject* parent = nullptr);

  // The driver's reports; the system's for nullptr. Tests may replace them while the port is
  // open.
  void SetLineStatus(const TLineStatus* status) override;

  void Open(const TLineAddress& line, std::int32_t baud, const QString& retryAdvice) override;
  bool IsOpen() const override;
  void SetBaud(std::int32_t baud) override;
  qint64 Write(const QByteArray& bytes) override;
  void PushHeld() override;
  qint64 Pending() const override;
  qint64 Queued() const override;
  TTransmitter Transmitter() override;
  void ClearOutput() override;
  void WaitForWritten(std::chrono::milliseconds timeout) override;
  qint64 BytesAvailable() const override;
  QByteArray Read(qint64 maximum) override;
  void Close(bool dropUnsent) override;
  std::optional<TControlLines> ControlLines() override;

 private:
  using Clock = std::chrono::steady_clock;

  void OnPortError(QSerialPort::SerialPortError error);
  // The device node of a pulled adapter is gone; looked for again over a grace.
  bool NodeGone() const;
  void LookForRemovedNode(int looksLeft);
  void ForgetHeld();

  const TLineStatus* m_lineStatus = &SystemLineStatus();
  QSerialPort m_port;
  // The line as it was opened; messages name the port by its title.
  TLineAddress m_line;
  QString m_device;
  std::int32_t m_baud = 0;
  // What the driver held at the last look that found it holding bytes (or what was handed over
  // last), and when; and since when only the transmitter's report has kept the output from
  // counting as sent.
  qint64 m_lastHeld = 0;
  Clock::time_point m_lastHeldAt;
  std::optional<Clock::time_point> m_onlyTransmitterSince;
  bool m_settingUp = false;
  bool m_failed = false;
};
