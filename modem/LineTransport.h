#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "modem/LineAddress.h"

class TLineStatus;

// Bits on the line for each byte: a start bit, 8 data bits, a stop bit (8N1).
inline constexpr int LineBitsPerByte = 10;
// What a UART's transmitter holds beyond its driver's queue (a 16550A's FIFO).
inline constexpr qint64 TransmitterFifo = 16;

// How long a line at `baud` needs for `bytes`, in whole milliseconds.
inline std::chrono::milliseconds LineTime(qint64 bytes, std::int32_t baud) {
  return std::chrono::milliseconds(bytes * LineBitsPerByte * 1000 /
                                   std::max<std::int32_t>(baud, 1));
}

// What carries a serial line under SerialLink: a serial device of this machine, or a network
// serial server. Each kind implements the few operations a line needs; SerialLink keeps the
// receive buffer, the triggers, the waits and the drain rules above them, whatever the kind.
class TLineTransport : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~TLineTransport() override = default;

  // Opens `line` at 115200 bit/s, 8N1, hardware flow control, DTR and RTS raised, with
  // nothing left over from before. On failure the reason has gone to standard error (with
  // `retryAdvice` where the device is not there) and ESerialError is thrown.
  virtual void Open(const TLineAddress& line, std::int32_t baud, const QString& retryAdvice) = 0;
  virtual bool IsOpen() const = 0;
  virtual void SetBaud(std::int32_t baud) = 0;

  // Takes the bytes into the transport's own send buffer and returns how many it took; what
  // goes on from there leaves by itself.
  virtual qint64 Write(const QByteArray& bytes) = 0;
  // Sends what the own buffer holds, as far as the far side has room; never blocks.
  virtual void PushHeld() = 0;
  // Bytes in the own send buffer.
  virtual qint64 Pending() const = 0;
  // Bytes handed on that the line has not yet sent: a driver's queue, or what travels to a
  // server and waits in its UART; -1 when the line cannot tell now (a device that hung up).
  virtual qint64 Queued() const = 0;
  // Whether the transmitter still sends what it took, as far as the line tells and as long as
  // its report may be believed; with the time from which a report still busy stops counting,
  // where the line bounds its belief (a look again then finds it idle).
  struct TTransmitter {
    bool busy = false;
    std::optional<std::chrono::steady_clock::time_point> believedUntil;
  };
  virtual TTransmitter Transmitter() = 0;
  // How long from now until what was handed over last can have reached the far end of the
  // line: the way to a server and the line time of what goes before it. A wait for the modem's
  // answer counts from then. A device of this machine is there at once.
  virtual std::chrono::milliseconds ReachDelay() const { return std::chrono::milliseconds(0); }
  // Drops what the own buffer and the far side still hold to send.
  virtual void ClearOutput() = 0;
  // Without the event loop: waits up to `timeout` for the own buffer to go out.
  virtual void WaitForWritten(std::chrono::milliseconds timeout) = 0;

  virtual qint64 BytesAvailable() const = 0;
  virtual QByteArray Read(qint64 maximum) = 0;

  // Closes the line; with `dropUnsent` what the line had not yet sent is thrown away first.
  virtual void Close(bool dropUnsent) = 0;

  // What a device of this machine's driver reports of the output side; nullptr: the system's.
  // A line with no driver of this machine has nothing to ask.
  virtual void SetLineStatus(const TLineStatus*) {}
  // The run of the link above is ending: an opening in hand gives up at once, and so does every
  // opening from now on. A line that never waits to open has nothing to do.
  virtual void Stop() {}

  // The control lines the far end drives, as the open line reports them now.
  struct TControlLines {
    bool cts = false;
    bool dsr = false;
    bool dcd = false;
    bool ri = false;
    bool operator==(const TControlLines&) const = default;
  };
  // Nothing where the line cannot tell (a pseudo-terminal refuses; a network server's line
  // says nothing of them).
  virtual std::optional<TControlLines> ControlLines() { return std::nullopt; }

 signals:
  void ReadyRead();
  // Bytes moved on from the own buffer or left the line.
  void BytesWritten();
  // The line failed while open; `reason` is for standard error.
  void Failed(const QString& reason);
  // A network serial server confirmed a setting of its line while it opened ("baud",
  // "115200"), or told what it is ("signature").
  void Confirmed(const QString& what, const QString& value);
};
