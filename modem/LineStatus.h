#pragma once

#include <QtGlobal>
#include <optional>

// What a device's driver reports of the output side, asked on the open port's descriptor.
// The system's reports by default; tests put drivers that report otherwise in its place.
class TLineStatus {
 public:
  virtual ~TLineStatus() = default;
  // Bytes the driver still holds to send (TIOCOUTQ); -1 where it does not answer (a device
  // that hung up). Some drivers count more than they hold: cdc_acm counts each of its write
  // buffers in use as full, 64 bytes as 10,240.
  virtual qint64 DriverQueue(int fd) const;
  // The transmitter's own report: busy (true) or empty (false); nothing where the driver
  // does not give it.
  virtual std::optional<bool> TransmitterBusy(int fd) const;
};
const TLineStatus& SystemLineStatus();
