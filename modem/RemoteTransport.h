#pragma once

#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <deque>

#include "modem/LineTransport.h"
#include "modem/RemoteAddress.h"

// A network serial server: "rfc2217://HOST:PORT" speaks telnet with the COM port option
// (RFC 2217), "tcp://HOST:PORT" carries the line's bytes and nothing else.
//
// What counts as sent is what left the server's UART, not what the socket took (a TCP send
// buffer holds seconds of the line): at most MaxLineTimeInFlight of line time waits at the
// server ahead of what it has sent (besides two round trips' worth on the network), and how far the
// server has read is learnt from its answers to queries sent behind the data, which it answers only
// once it has read the data before them. From there the bytes leave at the line's rate, unless the
// server reports its transmitter empty sooner. A raw server answers nothing: the line time counts
// from the hand-over to the socket.
class TRemoteTransport final : public TLineTransport {
  Q_OBJECT

 public:
  explicit TRemoteTransport(QObject* parent = nullptr);
  ~TRemoteTransport() override;

  void Open(const TLineAddress& line, std::int32_t baud, const QString& retryAdvice) override;
  bool IsOpen() const override;
  void SetBaud(std::int32_t baud) override;
  qint64 Write(const QByteArray& bytes) override;
  void PushHeld() override;
  qint64 Pending() const override;
  qint64 Queued() const override;
  std::optional<bool> TransmitterBusy() const override;
  std::chrono::milliseconds ReachDelay() const override;
  void ClearOutput() override;
  void WaitForWritten(std::chrono::milliseconds timeout) override;
  qint64 BytesAvailable() const override;
  QByteArray Read(qint64 maximum) override;
  void Close(bool dropUnsent) override;

 private:
  using Clock = std::chrono::steady_clock;

  // One request of the COM port option still waiting for its answer.
  struct TRequest {
    quint8 command = 0;
    quint32 value = 0;
    qint64 marker = -1;  // a query behind data: the bytes handed over before it
    const char* what = "";
    std::chrono::steady_clock::time_point asked;
    quint32 answer = 0;
  };
  struct TChunk {
    qint64 from = 0;
    qint64 to = 0;
    Clock::time_point start;
    Clock::time_point finish;
  };

  bool Rfc2217() const { return m_address.kind == TRemoteAddress::TKind::Rfc2217; }
  Clock::duration ByteTime() const;
  void SendCommand(quint8 command, const QByteArray& value);
  void Ask(quint8 command, quint32 value, int valueBytes, const char* what, qint64 marker = -1);
  void Negotiate(quint8 verb, quint8 option);
  // Reads what the socket has, as far as the receive side has room, and acts on the
  // server's answers; returns false when nothing was read.
  bool Parse();
  void OnCommand(quint8 verb, quint8 option);
  void OnSubnegotiation(const QByteArray& body);
  void OnAnswer(quint8 command, const QByteArray& value);
  void Confirm(qint64 upTo, Clock::time_point at);
  qint64 Gone(Clock::time_point now) const;
  qint64 InFlight() const;
  void Pump();
  void NoteProgress();
  void NoteRoundTrip(Clock::duration sample);
  void OnSocketGone(const QString& reason);
  [[noreturn]] void Refuse(const QString& reason);
  void Reset();

  QTcpSocket m_socket;
  QTimer m_pace;
  // The line as it was opened; messages name the port by its title.
  TLineAddress m_line;
  QString m_device;
  TRemoteAddress m_address;
  std::int32_t m_baud = 0;
  bool m_open = false;
  bool m_failed = false;
  QString m_failReason;
  // Counts the opens, so that a check left from an earlier one does nothing.
  quint64 m_generation = 0;

  // The receive side: decoded line bytes, and where the telnet parser stands.
  QByteArray m_rx;
  enum class TParse { Data, Iac, Verb, Sub, SubIac };
  TParse m_parse = TParse::Data;
  quint8 m_verb = 0;
  QByteArray m_sub;
  // Options this side has agreed to, as told to the server.
  QList<quint8> m_willSent;
  QList<quint8> m_doSent;

  std::deque<TRequest> m_requests;
  QList<TRequest> m_answered;  // requests of the opening, with the answer's value
  QString m_signature;
  bool m_suspended = false;
  bool m_queriesIgnored = false;

  // The send side.
  QByteArray m_pending;
  qint64 m_handed = 0;
  qint64 m_lastQueryAt = 0;
  qint64 m_confirmed = 0;
  mutable qint64 m_goneBase = 0;
  mutable std::deque<TChunk> m_chunks;
  Clock::time_point m_lineFreeAt;
  qint64 m_goneReported = 0;
  // The shortest round trip to the server seen on this connection: what its answers took
  // when nothing stood before them.
  Clock::duration m_roundTrip = Clock::duration::zero();
};
