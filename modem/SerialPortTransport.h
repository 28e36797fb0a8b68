#pragma once

#include <QSerialPort>

#include "modem/LineTransport.h"

class TLineStatus;

// A serial device of this machine (a UART, a USB serial adapter, a USB modem, a
// pseudo-terminal), held exclusively while open.
class TSerialPortTransport final : public TLineTransport {
  Q_OBJECT

 public:
  explicit TSerialPortTransport(const TLineStatus* const& lineStatus, QObject* parent = nullptr);

  void Open(const TLineAddress& line, std::int32_t baud, const QString& retryAdvice) override;
  bool IsOpen() const override;
  void SetBaud(std::int32_t baud) override;
  qint64 Write(const QByteArray& bytes) override;
  void PushHeld() override;
  qint64 Pending() const override;
  qint64 Queued() const override;
  std::optional<bool> TransmitterBusy() const override;
  void ClearOutput() override;
  void WaitForWritten(std::chrono::milliseconds timeout) override;
  qint64 BytesAvailable() const override;
  QByteArray Read(qint64 maximum) override;
  void Close(bool dropUnsent) override;

 private:
  void OnPortError(QSerialPort::SerialPortError error);

  // The link's choice of driver reports, which tests may replace while the port is open.
  const TLineStatus* const& m_lineStatus;
  QSerialPort m_port;
  // The line as it was opened; messages name the port by its title.
  TLineAddress m_line;
  QString m_device;
  bool m_settingUp = false;
  bool m_failed = false;
};
