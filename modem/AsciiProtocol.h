#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>

class SerialLink;

// Sends one file as plain text over the serial link: blocks of 8191 bytes, each written when
// the port's output buffer is empty, bytes unchanged and nothing appended. Raises progress
// reports, and at the end an error report (on failure) followed by the end report. A transfer
// that fails drops what it left in the port unsent.
class TAsciiProtocol : public QObject {
  Q_OBJECT

 public:
  static constexpr int BlockLength = 8191;
  static constexpr int TransmitTimeoutTicks = 1092;
  static constexpr int StatusIntervalTicks = 18;

  // Error codes of the end and error reports.
  static constexpr std::int32_t ecNoMatchingFiles = -6003;
  static constexpr std::int32_t ecTimeout = -6006;
  static constexpr std::int32_t ecNoMoreTriggers = -5001;
  // The line failed or the port closed while sending: the device's I/O error (EIO), negated
  // like the file system's error numbers.
  static constexpr std::int32_t ecLineFailed = -5;
  // A start while a transfer runs: the device is busy (EBUSY), negated. The running transfer
  // goes on and raises its own events.
  static constexpr std::int32_t ecTransferRunning = -16;

  explicit TAsciiProtocol(SerialLink& port, QObject* parent = nullptr);
  ~TAsciiProtocol() override;

  void SetFileMask(const QString& path);
  // Starts sending and returns; reports raised while starting are delivered before it returns.
  // Started while a transfer runs, it raises the error report and then the end report with
  // ecTransferRunning.
  void StartTransmit();
  bool InProgress() const;
  // Bytes of the file that have left the output buffer for the line.
  qint64 BytesTransmitted() const;
  qint64 FileSize() const;

 signals:
  void ProtocolStatus(std::uint16_t options);
  void ProtocolError(std::int32_t errorCode);
  void ProtocolFinish(std::int32_t errorCode);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
