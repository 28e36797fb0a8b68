#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "modem/LineAddress.h"

class TLineCapture;
class TLineStatus;
class TTickClock;

// A port that could not be opened, or that failed while open. The text is for the error box;
// the operating system's reason has gone to standard error already.
class ESerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one serial port of the utility: 115200 bit/s, 8N1, RTS/CTS, DTR and RTS raised,
// opened on demand by the first send, held exclusively while open.
//
// Received bytes stay in the receive buffer until a wait, ReadChar or closing takes them.
// The two trigger events are delivered on the window's thread and are held back while
// WaitForAnswer runs; a data trigger whose text arrived meanwhile fires after the wait, also
// when the wait took the text.
class SerialLink : public QObject {
  Q_OBJECT

 public:
  static constexpr std::int32_t DefaultBaud = 115200;
  static constexpr int InSize = 8192;
  static constexpr int OutSize = 8192;

  explicit SerialLink(QObject* parent = nullptr);
  ~SerialLink() override;

  // The lines of COM1 to COM4 as the last detection chose them. Until a link is given them,
  // COMn is the line the machine names for it at the moment it opens (see PortChoice.h).
  void SetPorts(const std::array<TLineAddress, 4>& lines);
  // The line COMn opens; empty when COMn has none.
  TLineAddress Line(int comNumber) const;
  // What a person does to try again after a port that is not there: the host's words.
  void SetRetryAdvice(const QString& advice);

  void SetComNumber(int comNumber);
  int ComNumber() const;

  // Opening an open port or closing a closed one changes nothing. Opening throws
  // ESerialError (its reason on standard error); closing discards what was received. Closing
  // first lets the line take what was handed to the port, the window alive meanwhile, for
  // at most that output's line time and two seconds; what is left then is dropped, and
  // standard error says how much.
  void SetOpen(bool open);
  bool Open() const;

  // The line failed while open (see LineError) and the port has not been closed since.
  bool LineFailed() const;

  void SetBaud(std::int32_t baud);
  std::int32_t Baud() const;

  // Hands the bytes to the port unchanged (opening it first) and returns at once.
  void SendString(const QByteArray& text);

  // 0 when `ticks` 55 ms ticks pass (or the list is empty, or the link is stopped)
  // before an answer of the "^"-separated list is seen; else the 1-based number of the answer.
  // On a line that failed (see LineFailed) no answer can come any more: once what was received
  // has been looked at, the wait ends at once.
  int WaitForAnswer(const QByteArray& answerList, int ticks);

  // What the last WaitForAnswer took from the receive buffer (its first 256 characters), for
  // diagnostics: a wait takes every character it looks at.
  QByteArray LastWaitTaken() const;

  // Returns after at least `ms` milliseconds (at once when the link is stopped), the window
  // alive all the while.
  void WaitMs(std::uint16_t ms);

  // A data trigger on `text` (at most 21 characters); returns its handle (never 0).
  std::uint16_t AddTextTrigger(const QByteArray& text, bool ignoreCase);
  // Does nothing for an unknown handle or a closed port.
  void RemoveTextTrigger(std::uint16_t handle);

  // Takes the next received character; 0 when none waits.
  char ReadChar();
  int InBuffUsed() const;

  // The output side, for the plain-text sender: bytes handed to the port and not yet
  // written to the line, the device driver's queue included (a UART's kernel queue), and a
  // block write (throws ESerialError when the port is closed). What the line took only grows:
  // a driver that counts more than it holds, or none at all once its device is gone, never
  // makes bytes that were counted as gone count as held again, nor counts bytes as gone that
  // it did not report gone while the line was alive.
  qint64 OutBuffUsed() const;
  // Every byte handed to the port has left it: the output buffer is empty and the UART's
  // transmitter has sent its last bit, where the device tells. A transmitter that still says
  // busy once the driver's queue is empty is believed for the line time of what the driver
  // last held and a little more, no longer: some drivers never report it empty.
  bool OutputDrained() const;
  void PutBlock(const QByteArray& block);
  // Drops what the port and the driver still hold to send, and returns how many bytes.
  qint64 DiscardOutput();

  // The clock of the waits; the system's by default.
  void SetClock(const TTickClock* clock);
  // What a device of this machine's driver reports of the output side (see LineStatus.h);
  // the system's by default.
  void SetLineStatus(const TLineStatus* status);

  // The capture each opening of a line goes into (see CapturingTransport.h): the capturing
  // layer over every kind of line asks it; null, or none given: nothing is captured.
  void SetCaptures(std::function<TLineCapture*(const TLineAddress& line)> captureOf);

  // The run this link serves is ending: every wait returns at once, an opening of its line in
  // hand included, now and from now on.
  void Stop();
  bool Stopped() const;

 signals:
  // Received characters wait (count = how many); not emitted during WaitForAnswer.
  void TriggerAvail(std::uint16_t count);
  // A text trigger's text has been received; not emitted during WaitForAnswer.
  void TriggerData(std::uint16_t handle);
  // Bytes left the output buffer, the device's queue included (for the sender's progress
  // and pacing).
  void BytesWritten(qint64 count);
  // The output has drained (see OutputDrained) since bytes were last handed to the port.
  void Drained();
  // The line failed while open (device gone, write error).
  void LineError(const QString& reason);

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
