#pragma once

#include <QTimer>
#include <chrono>
#include <memory>

#include "modem/LinePacing.h"
#include "modem/LineTransport.h"
#include "modem/RemoteAddress.h"
#include "modem/ServerProtocol.h"
#include "modem/ServerSocket.h"

// A network serial server: "rfc2217://HOST:PORT" speaks telnet with the COM port option
// (RFC 2217), "tcp://HOST:PORT" carries the line's bytes and nothing else. The line's bytes
// pass through stacked layers: the pacing (what counts as sent), the server's protocol (the
// telnet codec and COM-port control, or nothing for a raw port) and the socket.
//
// Opening waits for the connection, the settings' confirmation and the server's signature in
// the event loop, each within its bound, and ends at once on a stop; the port's identity (its
// address and signature) is settled once the opening completes. Closing never waits.
class TRemoteTransport final : public TLineTransport {
  Q_OBJECT

 public:
  // A transport that speaks `protocol` to the servers it opens.
  explicit TRemoteTransport(TRemoteAddress::TKind protocol, QObject* parent = nullptr);
  ~TRemoteTransport() override;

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
  void Stop() override;

 private:
  using Clock = std::chrono::steady_clock;

  void OnReadyRead();
  // Reads what the socket has, as far as the receive side has room, through the protocol;
  // returns false when nothing was read.
  bool Decode();
  // What the protocol has to send goes to the socket; its next look is timed.
  void Flush();
  void Settle();
  void Pump();
  void NoteProgress();
  void OnLost(const QString& reason);
  [[noreturn]] void Refuse(const QString& reason);

  // What the servers this transport opens are spoken to in.
  TRemoteAddress::TKind m_speaks;
  TServerSocket m_socket;
  TLinePacing m_pacing;
  std::unique_ptr<TServerProtocol> m_protocol;
  TServerProtocol::TSettle m_settle;
  // Brings forward the estimate of what left the server's UART while bytes are on their way.
  QTimer m_pace;
  // The protocol's next look at what waits for the server's answer.
  QTimer m_tick;
  // The line as it was opened; messages name the port by its title.
  TLineAddress m_line;
  std::int32_t m_baud = 0;
  bool m_open = false;
  bool m_failed = false;
  bool m_stopped = false;
  QString m_failReason;
  // The decoded line bytes not yet read.
  QByteArray m_rx;
};
