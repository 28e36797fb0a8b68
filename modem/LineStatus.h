#pragma once

#include <QtGlobal>
#include <optional>

// What a device's driver reports of the output side, asked on the open port's descriptor.
// The system's reports by default; tests put drivers that report otherwise in its place.
class TLineStatus {
 public:
  virtual ~TLineStatus() = default;
  // Bytes the driver still holds to send (TIOCOUTQ); 0 where it does not tell.
  virtual qint64 DriverQueue(int fd) const;
  // The transmitter's own report: busy (true) or empty (false); nothing where the driver
  // does not give it.
  virtual std::optional<bool> TransmitterBusy(int fd) const;
};
const TLineStatus& SystemLineStatus();
